#pragma once

#include <functional>
#include <string>

#include "library/Library.h"

// The library's answers as JSON text, for the browser interface's pages (through the script
// object) and any other client that speaks JSON. Texts are UTF-8 as stored in the index.
namespace libraryjson {

// A request parameter by name; "" when absent.
using Parameter = std::function<std::string(const char* name)>;

struct Answer {
    int status = 200;  // 200, or 400 (a bad question) or 404 (nothing the viewer may see)
    std::string json;  // the answer, or {"error":..., "message":..., "status":...}
};

// `what`: "artists", "albums", "album", "genre", "year", "genres", "years", "recent", "folder",
// "search" or "pictureSources"; see docs/BROWSER-INTERFACE.md for the parameters and shapes.
Answer answer(const Library& library, const Library::Viewer& viewer, const std::string& what, const Parameter& parameter);

// What the viewer keeps about the music (library/UserData), read: "playlists" (or one with
// `id`), "favourites" (`ids`=1: only the starred ids), "plays" (`order` "recent" or "most").
Answer userData(const Library& library, const Library::Viewer& viewer, const std::string& what, const Parameter& parameter);

// Changes to what the viewer keeps: "createPlaylist", "changePlaylist", "deletePlaylist", "star"
// and "play". Callers let only POST requests with the session's token come here.
Answer change(const Library& library, const Library::Viewer& viewer, const std::string& what, const Parameter& parameter);

// JSON string literal of UTF-8 text (control characters escaped; bytes that are not UTF-8 pass).
std::string quoted(const std::string& text);

}  // namespace libraryjson
