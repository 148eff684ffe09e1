// The desktop application's entry: the heap settings, then everything happens in run().
#include "desktop/allocator.hpp"
#include "desktop/lib.hpp"

int main() {
  vorn::desktop::tune_allocator();
  return vorn::desktop::run();
}
