// Stands in for the engine's helper program: writes its arguments, one a line, to the
// file named by env STANDIN_OUT and exits with the code in env STANDIN_EXIT.

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* out = std::getenv("STANDIN_OUT");
    if (out) {
        if (FILE* f = std::fopen(out, "w")) {
            for (int i = 0; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
            std::fclose(f);
        }
    }
    const char* code = std::getenv("STANDIN_EXIT");
    return code ? std::atoi(code) : 0;
}
