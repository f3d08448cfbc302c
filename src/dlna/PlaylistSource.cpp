/*
 * Keeps the installed playlist source in an atomic pointer, which neither owns nor deletes it.
 */
#include "dlna/PlaylistSource.h"

#include <atomic>

namespace {
std::atomic<PlaylistSource*> current{nullptr};
}

void PlaylistSource::install(PlaylistSource* source) { current = source; }

PlaylistSource* PlaylistSource::installed() { return current; }
