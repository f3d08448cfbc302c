/*
 * Checks the folding behind library sort keys: fold lowers case, drops accents, trims and
 * collapses runs of spaces and turns the 0x1F separator into a space. sortKey also passes over one
 * leading article from the list parseArticles builds, and splitValues breaks a field on 0x1F.
 */
#include <gtest/gtest.h>

#include "library/SortKeys.h"

TEST(SortKeys, FoldsCaseAccentsAndSpaces) {
    const std::pair<const char*, const char*> cases[] = {
        {"Beyonc\xC3\xA9", "beyonce"},
        {"  Sigur  R\xC3\xB3s ", "sigur ros"},
        {"Stra\xC3\x9F" "e", "strasse"},
        {"\xC3\x86THER", "aether"},
        {"Mo\xCC\x88tley", "motley"},      // decomposed accent
        {"\xD0\x9A\xD0\x98\xD0\x9D\xD0\x9E", "\xD0\xBA\xD0\xB8\xD0\xBD\xD0\xBE"},  // Cyrillic capitals
        {"caf\xE9", "cafe"},              // not UTF-8: taken as ISO-8859-1
        {"a\x1f" "b", "a b"},
    };
    for (const auto& [text, folded] : cases) EXPECT_EQ(sortkeys::fold(text), folded) << text;
}

TEST(SortKeys, PassesOverALeadingArticleOnly) {
    // Commas and spaces both separate articles, so this yields three: The, A and An.
    const std::vector<std::string> articles = sortkeys::parseArticles("The, A An");
    EXPECT_EQ(sortkeys::sortKey("The Beatles", articles), "beatles");
    EXPECT_EQ(sortkeys::sortKey("A Tribe Called Quest", articles), "tribe called quest");
    EXPECT_EQ(sortkeys::sortKey("Theatre", articles), "theatre");
    // An article is skipped only as a whole word with text after it: "Theatre" and "Anthrax" keep
    // their start, and "The" alone stays.
    EXPECT_EQ(sortkeys::sortKey("The", articles), "the");
    EXPECT_EQ(sortkeys::sortKey("Anthrax", articles), "anthrax");
    EXPECT_EQ(sortkeys::sortKey("The Beatles", {}), "the beatles");
}

TEST(SortKeys, SplitsMultipleValues) {
    // Parts are trimmed and empty ones dropped, so separators in a row yield no empty value.
    EXPECT_EQ(sortkeys::splitValues("A\x1f B \x1f\x1f" "C"), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(sortkeys::splitValues("Solo"), (std::vector<std::string>{"Solo"}));
    EXPECT_TRUE(sortkeys::splitValues("").empty());
}
