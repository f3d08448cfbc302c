// Runs a fuzz target without libFuzzer: every seed of a corpus folder, then a bounded number of
// random mutations of them. For compilers without libFuzzer and for the regular test run.
//   fuzz_x CORPUS_FOLDER [RUNS] [SEED]
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Reads every entry whose name does not start with a dot as one raw seed.
std::vector<std::string> readCorpus(const std::string& folder) {
    std::vector<std::string> seeds;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream file(folder + "/" + entry->d_name, std::ios::binary);
            std::ostringstream text;
            text << file.rdbuf();
            seeds.push_back(text.str());
        }
        closedir(dir);
    }
    // The empty fallback seed keeps seeds.size() above zero, which the modulo picks below need.
    if (seeds.empty()) seeds.push_back(std::string());
    return seeds;
}

void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER [RUNS] [SEED]\n", argv[0]);
        return 2;
    }
    const std::vector<std::string> seeds = readCorpus(argv[1]);
    // The defaults are 10000 mutations and seed 1, so a run with no extra arguments repeats
    // exactly.
    const long runs = argc > 2 ? std::atol(argv[2]) : 10000;
    std::mt19937 random(argc > 3 ? static_cast<unsigned>(std::atol(argv[3])) : 1u);
    // Each seed runs once unchanged before any mutation.
    for (const std::string& seed : seeds) run(seed);

    // Fragments from the formats that the targets read (HTTP heads, ranges, cookies, page blocks,
    // XML), so inserts often reach deep parser states.
    static const char* const kTokens[] = {"\r\n", "\r\n\r\n", "%", "%00", "%2e", "..", "/", "=", "&", ";", ":",
                                          "*", "<", ">", "/>", "\"", "bytes=", "-", ",", "Content-Length: ",
                                          "Range: ", "Cookie: ", "Authorization: Basic ", "POST ", "GET ", "<?", "?>",
                                          "<?@ include file=\"", "&amp;", "&#x1;", "<dbId>", "</user>", "<![CDATA["};
    for (long i = 0; i < runs; ++i) {
        std::string input = seeds[random() % seeds.size()];
        // Each mutated input gets from 1 to 8 edits, applied in sequence to a copy of a random
        // seed.
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits; ++e) {
            // `at` may equal the size, so inserts can append; the overwrite and erase cases check
            // `at < input.size()` themselves.
            const size_t at = input.empty() ? 0 : random() % (input.size() + 1);
            switch (random() % 5) {
                case 0: if (at < input.size()) input[at] = static_cast<char>(random()); break;
                case 1: input.insert(at, 1, static_cast<char>(random())); break;
                // Erases 1 to 16 bytes; erase stops at the end, so a count past it is safe.
                case 2: if (at < input.size()) input.erase(at, 1 + random() % 16); break;
                case 3: input.insert(at, kTokens[random() % (sizeof(kTokens) / sizeof(kTokens[0]))]); break;
                case 4: {
                    const std::string& other = seeds[random() % seeds.size()];
                    // Splices up to 32 bytes from a random position of another seed; substr
                    // shortens a length that runs past the end.
                    if (!other.empty()) input.insert(at, other.substr(random() % other.size(), 1 + random() % 32));
                    break;
                }
            }
        }
        run(input);
    }
    std::printf("%zu seeds and %ld mutations run\n", seeds.size(), runs);
    return 0;
}
