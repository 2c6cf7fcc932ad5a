// main() of the core tests: no GUI module and no display.
#include "TestSupport.h"

int main (int argc, char** argv)
{
    return kelto::test::runAllTests (argc, argv);
}
