// What a replacing write carries over on Windows: the replaced file's DACL
// and owner. Wine keeps no descriptor it is given, so the calls are watched
// through the seam instead of read back from the file.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/security_win32.h"
#include "test_support.h"

#include <sddl.h>  // after windows.h, which the header above brings

namespace {

using platform::FsError;
using platform::win32::Handle;
using platform::win32::SecurityCalls;

constexpr SECURITY_INFORMATION OWNER = OWNER_SECURITY_INFORMATION;
constexpr SECURITY_INFORMATION GROUP = GROUP_SECURITY_INFORMATION;
constexpr SECURITY_INFORMATION DACL = DACL_SECURITY_INFORMATION;

// A private file: its owner alone may use it, and its DACL is protected
// from what its folder would pass on.
const wchar_t* const PRIVATE_FILE =
    L"O:S-1-5-21-1-2-3-1001G:S-1-5-21-1-2-3-513D:P(A;;FA;;;S-1-5-21-1-2-3-1001)";
const wchar_t* const SAME_OWNER = L"O:S-1-5-21-1-2-3-1001";
const wchar_t* const OTHER_OWNER = L"O:S-1-5-21-1-2-3-500";

std::vector<unsigned char> descriptor(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR made = nullptr;
  ULONG size = 0;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &made,
                                                               &size)) {
    ADD_FAILURE() << "cannot form a descriptor";
    return {};
  }
  std::vector<unsigned char> out(static_cast<unsigned char*>(made),
                                 static_cast<unsigned char*>(made) + size);
  ::LocalFree(made);
  return out;
}

struct Write {
  HANDLE handle;
  SECURITY_INFORMATION what;
  std::vector<unsigned char> descriptor;
  bool operator==(const Write&) const = default;
};

// Calls that answer from fixed descriptors and record every write.
struct Fake {
  HANDLE from = reinterpret_cast<HANDLE>(0x100);
  HANDLE to = reinterpret_cast<HANDLE>(0x200);
  std::optional<std::vector<unsigned char>> source = descriptor(PRIVATE_FILE);
  std::vector<unsigned char> new_file_owner = descriptor(SAME_OWNER);
  bool dacl_write_succeeds = true;
  bool owner_handle_granted = true;
  HANDLE owner_handle = nullptr;
  std::vector<Write> writes;

  SecurityCalls calls() {
    return SecurityCalls{
        [this](HANDLE handle, SECURITY_INFORMATION what)
            -> std::optional<std::vector<unsigned char>> {
          if (handle == from) {
            EXPECT_EQ(what, OWNER | GROUP | DACL);
            return source;
          }
          EXPECT_EQ(handle, to);
          EXPECT_EQ(what, OWNER);
          return new_file_owner;
        },
        [this](HANDLE handle, SECURITY_INFORMATION what, const std::vector<unsigned char>& sd) {
          writes.push_back(Write{handle, what, sd});
          return what != DACL || dacl_write_succeeds;
        },
        [this](HANDLE handle) {
          EXPECT_EQ(handle, to);
          if (!owner_handle_granted) return Handle();
          Handle granted(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
          owner_handle = granted.get();
          return granted;
        },
    };
  }
};

TEST(CarrySecurity, TheReplacedFilesDaclAndOwnerAreSetOnTheNewFile) {
  const std::vector<unsigned char> source = descriptor(PRIVATE_FILE);

  // The usual case: the user's own file. Its DACL, protection included, is
  // set as read; the owner is already the same.
  {
    Fake fake;
    EXPECT_EQ(platform::win32::carry_security(fake.from, fake.to, fake.calls()), FsError::none);
    EXPECT_EQ(fake.writes, (std::vector<Write>{{fake.to, DACL, source}}));
  }
  // Another account's file: its owner and group too, through a handle that
  // may change them.
  {
    Fake fake;
    fake.new_file_owner = descriptor(OTHER_OWNER);
    EXPECT_EQ(platform::win32::carry_security(fake.from, fake.to, fake.calls()), FsError::none);
    EXPECT_EQ(fake.writes, (std::vector<Write>{{fake.to, DACL, source},
                                               {fake.owner_handle, OWNER | GROUP, source}}));
  }
  // Without the right to change the owner the DACL is still kept.
  {
    Fake fake;
    fake.new_file_owner = descriptor(OTHER_OWNER);
    fake.owner_handle_granted = false;
    EXPECT_EQ(platform::win32::carry_security(fake.from, fake.to, fake.calls()), FsError::none);
    EXPECT_EQ(fake.writes, (std::vector<Write>{{fake.to, DACL, source}}));
  }
}

// A DACL that cannot be read or set refuses the write: the new content never
// sits in a file more open than the one it replaces.
TEST(CarrySecurity, ADaclThatCannotBeCarriedFailsTheWrite) {
  {
    Fake fake;
    fake.source = std::nullopt;
    EXPECT_EQ(platform::win32::carry_security(fake.from, fake.to, fake.calls()), FsError::denied);
    EXPECT_TRUE(fake.writes.empty());
  }
  {
    Fake fake;
    fake.new_file_owner = descriptor(OTHER_OWNER);
    fake.dacl_write_succeeds = false;
    EXPECT_EQ(platform::win32::carry_security(fake.from, fake.to, fake.calls()), FsError::denied);
    EXPECT_EQ(fake.writes.size(), 1u) << "no owner is set after the DACL failed";
  }
}

// The system's own calls between two real files: they go through (under
// Wine the descriptor is then not kept, which is why the cases above fake it).
TEST(CarrySecurity, TheSystemCallsGoThrough) {
  test_support::TempFolder temp{"security"};
  const auto open = [&](const wchar_t* name, DWORD access) {
    const std::wstring path = temp.path().wstring() + L"\\" + name;
    return Handle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  const Handle from = open(L"old.txt", READ_CONTROL);
  const Handle to = open(L"new.txt", GENERIC_WRITE | READ_CONTROL | WRITE_DAC);
  ASSERT_TRUE(from.valid() && to.valid());
  EXPECT_EQ(platform::win32::carry_security(from.get(), to.get(),
                                            platform::win32::system_security_calls()),
            FsError::none);
}

}  // namespace
