/*
 * Entry point of lanpoke; its exit status is what lanpoke_main returns.
 */
#include "netaction/lanpoke.h"
int main(int argc, char **argv) {
    return lanpoke_main(argc, argv);
}
