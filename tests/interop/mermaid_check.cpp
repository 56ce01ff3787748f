// Runs our Mermaid check on the pages given as arguments and prints each report, for the oracle
// test that compares the check with the Mermaid parser (tests/interop/mermaid_oracle.mjs).
#include <iostream>
#include <string>

#include "src/be/utils.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: mermaid_check PAGE...\n";
        return 2;
    }
    for (int index = 1; index < argc; ++index) {
        std::cout << quillmere::be::utils::validate_mermaid_diagrams(argv[index], argv[index])
                  << "\n";
    }
    return 0;
}
