#include "netaction/lanpoke.h"
int lanpoke_main(int, char **) { return 1; }
