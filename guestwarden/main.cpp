/*
 * Hands the command line to guestwarden_main, whose result becomes the exit status.
 */
#include "driver.h"

int main(int argc, char** argv) {
    return guestwarden_main(argc, argv);
}
