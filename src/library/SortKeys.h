#pragma once

#include <string>
#include <vector>

// Texts as the library compares them: names sort and match without case and without accents
// ("Beyoncé" beside "beyonce"), and sorting passes over a leading article ("The Beatles" under B).
namespace sortkeys {

// The text lower-cased, Latin letters without their accents (ß as ss, æ as ae, ...), runs of white
// space as one space, trimmed. Other characters are kept as they are (UTF-8).
std::string fold(const std::string& text);

// The articles ("The", "A", ...) of a setting's text, separated by white space or commas, folded.
std::vector<std::string> parseArticles(const std::string& text);

// fold(text) without a leading article followed by a space, so "The The" sorts as "the".
std::string sortKey(const std::string& text, const std::vector<std::string>& articles);

// The values of a multi-valued column (separated by U+001F), each trimmed; empty ones dropped.
std::vector<std::string> splitValues(const std::string& joined);

}  // namespace sortkeys
