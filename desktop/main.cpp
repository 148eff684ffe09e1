// The desktop application's entry: everything happens in run().
#include "desktop/lib.hpp"

int main() { return vorn::desktop::run(); }
