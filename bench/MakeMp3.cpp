// Writes one tagged MP3 file of about the given size, for the serving benchmark.
// Usage: make_mp3 PATH [BYTES]   (default 25000)
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "Mp3Fixture.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH [BYTES]\n", argv[0]);
        return 2;
    }
    const long bytes = argc > 2 ? std::atol(argv[2]) : 25000;
    Mp3Tags tags;
    tags.title = "Benchmark";
    tags.artist = "Zunacast";
    tags.album = "Bench";
    // The tag takes about a kilobyte; the frames make up the rest.
    const int frames = static_cast<int>(std::max(1L, (bytes - 1024) / kMp3FrameBytes));
    writeMp3(argv[1], frames, &tags);
    return 0;
}
