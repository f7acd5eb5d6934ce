/* A host built with `pkg-config --cflags --libs quenlo` against an installed tree. */
#include <Quenlo.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  HostString copy = GetString("a\0b", 3);
  const int copied = copy && SysStringByteLen(copy) == 3 && memcmp(copy, "a\0b", 3) == 0;
  SysFreeString(copy);
  const int32_t unknownReason = LIBMAIN(NULL, 4, NULL);
  printf("GetString %s, LIBMAIN(reason 4) %d\n", copied ? "copied" : "wrong", (int)unknownReason);
  return copied && unknownReason == 0 ? 0 : 1;
}
