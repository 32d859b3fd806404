// An ICU data package with no entries, linked in place of ICU's data library
// when ICU is linked statically. What the agent asks of ICU (UTF-8
// conversion, full lower-case mapping, the white-space property) is built
// into ICU's common library itself; the data library would add some 30 MB of
// tables for locales, collation and conversion that it never uses. Anything
// that did look for data would find none and fail with an error status, not
// crash.
#include <unicode/udata.h>
#include <unicode/utypes.h>

namespace {

// The layout ICU expects at its data entry point: a 32-byte header holding
// the package's description, then the table of contents (a count and the
// entries; here none).
struct EmptyPackage {
  uint16_t header_size;
  uint8_t magic1;
  uint8_t magic2;
  UDataInfo info;
  char padding[8];
  uint32_t count;
  uint32_t reserved;
};

static_assert(sizeof(uint16_t) + 2 + sizeof(UDataInfo) + 8 == 32);

}  // namespace

extern "C" U_EXPORT const EmptyPackage U_ICUDATA_ENTRY_POINT = {
    32,
    0xda,
    0x27,
    {sizeof(UDataInfo), 0, U_IS_BIG_ENDIAN, U_CHARSET_FAMILY, U_SIZEOF_UCHAR, 0,
     {0x54, 0x6f, 0x43, 0x50},  // "ToCP": a table of contents
     {1, 0, 0, 0},
     {0, 0, 0, 0}},
    {},
    0,
    0,
};
