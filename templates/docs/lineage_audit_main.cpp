// The lineage_audit program: everything it does is lineage_audit::main(), which takes no argument.
#include "templates/docs/lineage_audit.hpp"

int main() {
    return lineage_audit::main();
}
