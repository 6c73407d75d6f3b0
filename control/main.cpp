// vuvivi-dacq: the data-acquisition front end. No arguments; configured only
// through the NetVars of its runtime folder.
#include "control/control.h"

int main() { dacqMain(); }
