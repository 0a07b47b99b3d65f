// The fake qemu-system-x86_64 (see fake_vm.h and README.md).
#include <string>
#include <vector>

#include "fake_vm.h"

int main(int argc, char** argv) {
    return qemufake::run_emulator(std::vector<std::string>(argv, argv + argc));
}
