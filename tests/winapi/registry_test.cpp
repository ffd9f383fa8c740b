// Conformance of the registry calls, and the registry file of the machine.
#include <winapi/machine.h>
#include <winapi/windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the registry calls against a machine on a temporary root and checks status codes, sizes,
// order, access rights and what reaches the host file. The fixture starts a machine before each
// test; create makes keys, while subkeys and values read a key back whole for comparison. The
// registry is loaded when a machine starts, so tests of the file shut the machine down, edit or
// keep the file and start again. The function here reads that file's bytes directly, past the
// registry calls.
std::string readHostFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Owns the temporary root and the machine running on it. Keys opened by a test are closed by that
// test.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zkregistry-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    root_ = pattern;
    start();
  }
  // The machine ends first, so that nothing is still using the root when it is deleted.
  void TearDown() override {
    winapi::shutdownMachine();
    std::filesystem::remove_all(root_);
  }
  // One process can run one machine at a time, so a test that calls this again must shut the
  // current one down first.
  void start(bool administrator = true) {
    std::string why;
    ASSERT_TRUE(winapi::startMachine({root_, {}, administrator}, &why)) << why;
  }
  // Keeps the root, so the new machine sees what the old one left in its registry file. Key
  // handles from before are not carried over.
  void restart() {
    winapi::shutdownMachine();
    start();
  }

  // A key below HKLM\SOFTWARE with every access; the test closes it.
  HKEY create(const std::u16string& path, HKEY parent = nullptr, REGSAM sam = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    // Without a parent the path goes below SOFTWARE\ZkTest; with one it is used as it stands,
    // relative to that key.
    std::u16string full = parent ? path : u"SOFTWARE\\ZkTest\\" + path;
    EXPECT_EQ(RegCreateKeyExW(parent ? parent : HKEY_LOCAL_MACHINE, full.c_str(), 0, nullptr, 0, sam, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS)
        << winapi::toUtf8(path);
    return key;
  }

  // Walks the indexes upwards until ERROR_NO_MORE_ITEMS. Another error also ends the walk, after
  // recording a failure, since repeating it could go on without end.
  static std::vector<std::u16string> subkeys(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
      WCHAR name[256];
      // Goes in as the room with the terminator and comes back as the length without it, so it has
      // to be set again for each key.
      DWORD size = 256;
      LSTATUS status = RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(status, ERROR_SUCCESS);
      if (status != ERROR_SUCCESS) break;
      EXPECT_EQ(size, std::char_traits<char16_t>::length(name));
      names.emplace_back(name, size);
    }
    return names;
  }

  // Equality compares the name with its case, the type and each data byte, so whole lists can be
  // checked at once, order included.
  struct ValueRecord {
    std::u16string name;
    DWORD type;
    Bytes data;
    bool operator==(const ValueRecord&) const = default;
  };
  // Reads each value in two calls: the first has no data buffer and learns the size, the second
  // fetches the data into exactly that much room.
  static std::vector<ValueRecord> values(HKEY key) {
    std::vector<ValueRecord> out;
    for (DWORD i = 0;; ++i) {
      WCHAR name[512];
      DWORD nameSize = 512, type = 0xdead, dataSize = 0;
      LSTATUS status = RegEnumValueW(key, i, name, &nameSize, nullptr, &type, nullptr, &dataSize);
      if (status == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(status, ERROR_SUCCESS);
      if (status != ERROR_SUCCESS) break;
      // The extra byte is a guard against writing too far. It also keeps the pointer non-null for
      // an empty value, where a null one would ask for the size only.
      Bytes data(dataSize + 1, 0xCC);
      // The first call replaced the room with the name's length; without this the second would
      // find no space for the terminator.
      nameSize = 512;
      DWORD room = dataSize;
      EXPECT_EQ(RegEnumValueW(key, i, name, &nameSize, nullptr, &type, data.data(), &room), ERROR_SUCCESS);
      EXPECT_EQ(room, dataSize);
      EXPECT_EQ(data[dataSize], 0xCC) << "written past the data";
      data.resize(dataSize);
      out.push_back({std::u16string(name, nameSize), type, data});
    }
    return out;
  }

  // Stores the bytes exactly as given, with no terminator added, so odd sizes and unterminated
  // strings can be tested.
  static void set(HKEY key, const std::u16string& name, DWORD type, const Bytes& data) {
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, data.data(), DWORD(data.size())), ERROR_SUCCESS);
  }
  static void setDword(HKEY key, const std::u16string& name, DWORD value) {
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
              ERROR_SUCCESS);
  }

  std::filesystem::path root_;
};

// Lays text out as the registry stores it, low byte first: u"ab" becomes 61 00 62 00, then 00 00
// for the terminator. Units are taken one by one, so unpaired surrogates pass through unchanged.
Bytes wide(std::u16string_view text, bool terminator = true) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
  }
  if (terminator) out.insert(out.end(), {0, 0});
  return out;
}

TEST_F(RegistryTest, SubkeysEnumerateSortedCaseInsensitivelyWhateverTheCreationOrder) {
  HKEY parent = create(u"Order");
  // Deliberately out of order, so that neither creation order nor a case-sensitive sort gives the
  // list expected below.
  for (const char16_t* name : {u"gamma", u"_under", u"Alpha", u"delta", u"ALPHA2", u"beta"}) {
    DWORD disposition = 0;
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(parent, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    RegCloseKey(key);
  }
  // The same name in another case is the same key.
  HKEY again;
  DWORD disposition = 0;
  // Creating a name that differs only in case must open the existing key; the list below still
  // shows the spelling first used.
  ASSERT_EQ(RegCreateKeyExW(parent, u"ALPHA", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &again, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
  RegCloseKey(again);

  // Upper-cased order: '_' sorts after the letters; names keep their case.
  std::vector<std::u16string> expected = {u"Alpha", u"ALPHA2", u"beta", u"delta", u"gamma", u"_under"};
  EXPECT_EQ(subkeys(parent), expected);
  WCHAR name[16];
  DWORD size = 16;
  // Six keys take indexes 0 to 5, so 6 is the first one past the end.
  EXPECT_EQ(RegEnumKeyExW(parent, 6, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(parent);
}

TEST_F(RegistryTest, ValuesEnumerateInCreationOrder) {
  HKEY key = create(u"Values");
  setDword(key, u"zeta", 1);
  setDword(key, u"Alpha", 2);
  setDword(key, u"mid", 3);
  setDword(key, u"ALPHA", 4);  // replaces in place, keeps its first name
  // Removes the middle value through another spelling. The value added next must go to the end and
  // not fill the gap, which leaves zeta, Alpha with 4, and new.
  ASSERT_EQ(RegDeleteValueW(key, u"MID"), ERROR_SUCCESS);
  setDword(key, u"new", 5);
  std::vector<ValueRecord> expected = {
      {u"zeta", REG_DWORD, {1, 0, 0, 0}}, {u"Alpha", REG_DWORD, {4, 0, 0, 0}}, {u"new", REG_DWORD, {5, 0, 0, 0}}};
  EXPECT_EQ(values(key), expected);
  WCHAR name[16];
  DWORD size = 16;
  EXPECT_EQ(RegEnumValueW(key, 3, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
}

TEST_F(RegistryTest, NameRoomCountsTheTerminator) {
  HKEY key = create(u"Room");
  RegCloseKey(create(u"abcde", key));
  setDword(key, u"vwxyz", 7);
  // Both names have five characters, so six units are needed. Room 5 fails although the letters
  // alone would fit, and success reports 5, without the terminator.
  struct Case {
    const char* label;
    DWORD room;
    LSTATUS status;
  } cases[] = {
      {"one short of the terminator", 5, ERROR_MORE_DATA},
      {"exactly fitting", 6, ERROR_SUCCESS},
      {"roomy", 50, ERROR_SUCCESS},
      {"no room", 0, ERROR_MORE_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WCHAR name[64];
    DWORD size = c.room;
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr), c.status);
    if (c.status == ERROR_SUCCESS) {
      EXPECT_EQ(size, 5u);
      EXPECT_EQ(std::u16string(name), u"abcde");
    }
    // The key enumeration may have changed the size, so the value enumeration gets its room
    // afresh.
    size = c.room;
    DWORD type = 0, dataSize = 0;
    EXPECT_EQ(RegEnumValueW(key, 0, name, &size, nullptr, &type, nullptr, &dataSize), c.status);
    if (c.status == ERROR_SUCCESS) {
      EXPECT_EQ(size, 5u);
      EXPECT_EQ(std::u16string(name), u"vwxyz");
      EXPECT_EQ(type, DWORD(REG_DWORD));
      EXPECT_EQ(dataSize, 4u);
    }
  }
  RegCloseKey(key);
}

TEST_F(RegistryTest, DataThatDoesNotFitReportsTheSizeNeeded) {
  HKEY key = create(u"Data");
  Bytes stored = wide(u"VelaTone");  // 18 bytes with the terminator
  set(key, u"Name", REG_SZ, stored);
  // A null buffer only asks for the size and succeeds, while a real buffer with room 0 is too
  // small. In every row the size comes back as 18, so a caller can allocate that much and try
  // again.
  struct Case {
    const char* label;
    bool buffer;
    DWORD room;
    LSTATUS status;
  } cases[] = {
      {"size only", false, 0, ERROR_SUCCESS},
      {"one byte short", true, 17, ERROR_MORE_DATA},
      {"no room", true, 0, ERROR_MORE_DATA},
      {"exactly fitting", true, 18, ERROR_SUCCESS},
      {"roomy", true, 64, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both calls follow the same rules for data, so each row runs through both.
    for (bool viaEnum : {false, true}) {
      SCOPED_TRACE(viaEnum ? "RegEnumValueW" : "RegQueryValueExW");
      // Filled with a marker so that, after a fitting read, byte 18 shows whether anything was
      // written past the 18 bytes of data.
      Bytes data(64, 0xCC);
      DWORD size = c.room, type = 0;
      LSTATUS status;
      if (viaEnum) {
        WCHAR name[16];
        DWORD nameSize = 16;
        status = RegEnumValueW(key, 0, name, &nameSize, nullptr, &type, c.buffer ? data.data() : nullptr, &size);
      } else {
        // Asks for the name in another case than it was stored, so the lookup has to ignore case.
        status = RegQueryValueExW(key, u"NAME", nullptr, &type, c.buffer ? data.data() : nullptr, &size);
      }
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(size, 18u);
      EXPECT_EQ(type, DWORD(REG_SZ));
      if (c.status == ERROR_SUCCESS && c.buffer) {
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 18), stored);
        EXPECT_EQ(data[18], 0xCC);
      }
    }
  }
  RegCloseKey(key);
}

TEST_F(RegistryTest, MissingKeysAndValuesAreNotFound) {
  HKEY key = create(u"Missing");
  // Starts as a made-up handle, so that the null check below proves the failed open cleared it.
  HKEY result = reinterpret_cast<HKEY>(uintptr_t(0x1234));
  EXPECT_EQ(RegOpenKeyExW(key, u"Nope", 0, KEY_READ, &result), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkTest\\Missing\\a\\b", 0, KEY_READ, &result),
            ERROR_FILE_NOT_FOUND);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Nope", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // A null name means the default value, which a new key does not have until one is set.
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND)
      << "no default value was set";
  EXPECT_EQ(RegDeleteValueW(key, u"Nope"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(key, u"Nope"), ERROR_FILE_NOT_FOUND);
  WCHAR name[16];
  DWORD nameSize = 16;
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  nameSize = 16;
  EXPECT_EQ(RegEnumValueW(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // The default value has the empty name.
  setDword(key, u"", 9);
  DWORD value = 0;
  size = 4;
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, 9u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, HandleAccessIsHonoured) {
  // Creating the nested path also creates Access, which the next line then opens.
  RegCloseKey(create(u"Access\\Sub"));
  HKEY writable = create(u"Access");
  setDword(writable, u"v", 1);
  RegCloseKey(writable);
  // What a case tries through its handle; the switch below turns each one into a single call.
  enum class Op { Query, EnumValues, EnumKeys, Set, DeleteValue, CreateSub, OpenSub };
  struct Case {
    const char* label;
    REGSAM access;
    Op op;
    LSTATUS status;
  } cases[] = {
      {"read handle queries", KEY_READ, Op::Query, ERROR_SUCCESS},
      {"read handle enumerates values", KEY_READ, Op::EnumValues, ERROR_SUCCESS},
      {"read handle enumerates keys", KEY_READ, Op::EnumKeys, ERROR_SUCCESS},
      {"read handle cannot set", KEY_READ, Op::Set, ERROR_ACCESS_DENIED},
      {"read handle cannot delete a value", KEY_READ, Op::DeleteValue, ERROR_ACCESS_DENIED},
      {"read handle cannot create below", KEY_READ, Op::CreateSub, ERROR_ACCESS_DENIED},
      {"read handle opens existing below", KEY_READ, Op::OpenSub, ERROR_SUCCESS},
      {"set-only handle sets", KEY_SET_VALUE, Op::Set, ERROR_SUCCESS},
      {"set-only handle cannot query", KEY_SET_VALUE, Op::Query, ERROR_ACCESS_DENIED},
      {"set-only handle cannot enumerate keys", KEY_SET_VALUE, Op::EnumKeys, ERROR_ACCESS_DENIED},
      {"create-only handle creates below", KEY_CREATE_SUB_KEY, Op::CreateSub, ERROR_SUCCESS},
      {"query-only handle cannot enumerate keys", KEY_QUERY_VALUE, Op::EnumKeys, ERROR_ACCESS_DENIED},
      {"enumerate-only handle cannot enumerate values", KEY_ENUMERATE_SUB_KEYS, Op::EnumValues, ERROR_ACCESS_DENIED},
      {"generic read maps to key read", GENERIC_READ, Op::Query, ERROR_SUCCESS},
      {"generic read cannot set", GENERIC_READ, Op::Set, ERROR_ACCESS_DENIED},
  };
  // Rights belong to the handle and are fixed when it is opened, so each row opens the same key
  // again with its own access.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkTest\\Access", 0, c.access, &key), ERROR_SUCCESS);
    WCHAR name[16];
    DWORD size = 16, data = 0, dataSize = 4;
    HKEY sub = nullptr;
    // No row expects this code, so an operation that the switch did not carry out would fail its
    // check.
    LSTATUS status = ERROR_INVALID_FUNCTION;
    switch (c.op) {
      case Op::Query:
        status = RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &dataSize);
        break;
      case Op::EnumValues: status = RegEnumValueW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr); break;
      case Op::EnumKeys: status = RegEnumKeyExW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr); break;
      // Writes another name than v, so the rows that read v do not depend on it.
      case Op::Set: status = RegSetValueExW(key, u"w", 0, REG_DWORD, reinterpret_cast<BYTE*>(&data), 4); break;
      case Op::DeleteValue: status = RegDeleteValueW(key, u"v"); break;
      case Op::CreateSub:
        // Asks for read access to the new key only, so the outcome depends on the right of the
        // handle above it.
        status = RegCreateKeyExW(key, u"Fresh", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
        break;
      case Op::OpenSub: status = RegOpenKeyExW(key, u"Sub", 0, KEY_READ, &sub); break;
    }
    EXPECT_EQ(status, c.status);
    // Stays null unless a sub-key was opened or created, so only those rows have something to
    // close.
    if (sub) RegCloseKey(sub);
    RegCloseKey(key);
  }
  HKEY check;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkTest\\Access", 0, KEY_READ, &check), ERROR_SUCCESS);
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExW(check, u"v", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS)
      << "a refused delete removed the value";
  RegCloseKey(check);
}

TEST_F(RegistryTest, OnlyAdministratorsWriteTheMachineKeys) {
  // Made while still an administrator, so the refusals below concern a key that exists.
  RegCloseKey(create(u"Machine"));
  // Changes the caller's standing in the running machine; no restart is needed.
  winapi::setAdministrator(false);
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkTest\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkTest\\New", 0, nullptr, 0, KEY_READ, nullptr, &key,
                            nullptr),
            ERROR_ACCESS_DENIED)
      << "creating a key is a write, whatever the access asked for";
  EXPECT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkTest\\New", &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkTest\\Machine", 0, KEY_WRITE, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"", 0, KEY_SET_VALUE, &key), ERROR_ACCESS_DENIED);
  DWORD one = 1;
  // A root is used without opening it, so there is no earlier moment at which the write could have
  // been refused.
  EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkTest\\Machine"), ERROR_ACCESS_DENIED);

  // Reading is allowed; the full-access open of an existing key gets what the caller may have.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkTest\\Machine", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkTest\\Machine", &key), ERROR_SUCCESS);
  // Getting the handle succeeded, but it carries no right to write, so the refusal comes here.
  EXPECT_EQ(RegSetValueExW(key, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
  RegCloseKey(key);

  // The user's own keys stay writable.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\ZkTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_SUCCESS);
  RegCloseKey(key);

  // Back to full rights, so that not finding the key means it is absent and not merely out of
  // reach.
  winapi::setAdministrator(true);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkTest\\New", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND)
      << "a refused create left a key behind";
}

TEST_F(RegistryTest, StaleDeletedAndForeignHandles) {
  HKEY key = create(u"Stale");
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // The closed value must stay refused for a second close, a query and an open below it.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  HKEY sub;
  EXPECT_EQ(RegOpenKeyExW(key, nullptr, 0, KEY_READ, &sub), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);

  // An event is not a key: refused, and left working.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(event);
  EXPECT_EQ(RegCloseKey(static_cast<HKEY>(event)), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(SetEvent(event));
  CloseHandle(event);

  // A key with sub-keys cannot be deleted; once empty it can, and its handles then say so.
  HKEY parent = create(u"Doomed");
  // Creates the child and closes that handle; the next line opens the same key again and keeps it
  // open across the deletion.
  RegCloseKey(create(u"Doomed\\Child"));
  HKEY doomed = create(u"Doomed\\Child");
  setDword(doomed, u"v", 1);
  // Refused even for an administrator, because Child still exists.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkTest\\Doomed"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(subkeys(parent), std::vector<std::u16string>{u"Child"});
  ASSERT_EQ(RegDeleteKeyW(parent, u"CHILD"), ERROR_SUCCESS);
  EXPECT_TRUE(subkeys(parent).empty());
  // The handle stays valid but belongs to a deleted key, which is a different answer from that of
  // a closed handle.
  EXPECT_EQ(RegQueryValueExW(doomed, u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExW(doomed, u"v", 0, REG_NONE, nullptr, 0), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCreateKeyExW(doomed, u"x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_KEY_DELETED);
  // A new key of the same name is another key.
  HKEY reborn = create(u"Doomed\\Child");
  // The new key starts without values, and the old handle does not move over to it: a handle is
  // tied to the key it opened, not to the path.
  EXPECT_EQ(RegQueryValueExW(reborn, u"v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(doomed, u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  // A handle to a deleted key still has to be closed, and closing it succeeds.
  EXPECT_EQ(RegCloseKey(doomed), ERROR_SUCCESS);
  RegCloseKey(reborn);
  RegCloseKey(parent);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED) << "a root key cannot be deleted";
}

TEST_F(RegistryTest, RootsPathsAndReopening) {
  HKEY classes;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u".zk", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &classes, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(classes);
  HKEY viaMachine;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\CLASSES\\.ZK", 0, KEY_READ, &viaMachine), ERROR_SUCCESS)
      << "HKEY_CLASSES_ROOT is HKLM\\SOFTWARE\\Classes, names compare without case";
  RegCloseKey(viaMachine);

  HKEY key = create(u"Reopen");
  setDword(key, u"v", 3);
  HKEY again;
  // An empty sub-key name opens the key itself once more, with a separate handle.
  ASSERT_EQ(RegOpenKeyExW(key, u"", 0, KEY_READ, &again), ERROR_SUCCESS);
  EXPECT_NE(again, key);
  RegCloseKey(key);  // the second handle lives on
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(again, u"v", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  RegCloseKey(again);

  HKEY bad;
  // A leading or doubled backslash leaves an empty name in the path and is refused; a single one
  // at the end is accepted, as the last case shows.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, KEY_READ, &bad), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\\x", 0, nullptr, 0, KEY_READ, nullptr, &bad, nullptr),
            ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\", 0, KEY_READ, &bad), ERROR_SUCCESS);
  RegCloseKey(bad);
}

TEST_F(RegistryTest, EverythingSurvivesARestartByteForByte) {
  struct Row {
    const char* label;
    std::u16string name;
    DWORD type;
    Bytes data;
  };
  // Each row is a name or some data that a text file could easily lose or change. Strings holding
  // a NUL are given their length, since the literal would otherwise be cut there: one, NUL, two,
  // NUL is 8 units, and wide adds the NUL that ends the list.
  const Row rows[] = {
      {"default value", u"", REG_SZ, wide(u"default")},
      {"dword", u"Port", REG_DWORD, {0x20, 0x02, 0, 0}},
      {"short dword", u"three bytes", REG_DWORD, {1, 2, 3}},
      {"string without terminator, odd size", u"odd", REG_SZ, {'a', 0, 'b', 0, 'c'}},
      {"string with inner NUL", u"inner nul", REG_SZ, wide(std::u16string(u"a\0b", 3))},
      {"binary zeros", u"zeros", REG_BINARY, {0, 0, 0, 0, 0}},
      {"empty binary", u"empty", REG_BINARY, {}},
      {"no type", u"none", REG_NONE, {}},
      {"multi string", u"multi", REG_MULTI_SZ, wide(std::u16string(u"one\0two\0", 8))},
      {"expand string", u"expand", REG_EXPAND_SZ, wide(u"%SystemRoot%\\x")},
      {"unknown type", u"odd type", 0x12345678, {0xff, 0x00, 0x7f}},
      {"quote in name", u"say \"hi\"", REG_SZ, wide(u"\"quoted\" \\ back")},
      {"brackets in name", u"[not a section]", REG_SZ, wide(u"[x]")},
      {"backslashes in name", u"back\\slash\\", REG_SZ, wide(u"C:\\WINNT\\")},
      {"equals and at", u"@=x", REG_DWORD, {9, 9, 9, 9}},
      {"control characters", u"line\nbreak\ttab\r", REG_SZ, wide(u"a\nb\rc\x01")},
      {"escape look-alikes", u"\\u0041%0041", REG_SZ, wide(u"\\u0041 %0041")},
      {"non-ASCII", u"Grüße \U0001F3B5", REG_SZ, wide(u"Наушники \U0001F3B5")},
      {"unpaired surrogates", std::u16string(u"lone \xD800 and \xDC00", 12), REG_SZ,
       wide(std::u16string(u"\xDBFF end", 5))},
      {"leading and trailing spaces", u"  spaced  ", REG_SZ, wide(u"  ")},
  };
  // Key names stand between brackets in the file and use % for escapes, so these try the brackets,
  // the percent sign, quotes, line breaks, spaces and an unpaired surrogate.
  const std::u16string keyNames[] = {u"Plain", u"[brackets]", u"100%", u"q\"uote", u"Grüße", u"line\nbreak",
                                     std::u16string(u"lone\xDC00", 5), u" spaced ", u"semi;colon"};
  HKEY top = create(u"RoundTrip");
  for (const auto& name : keyNames) {
    HKEY key = create(name, top);
    for (const Row& row : rows) set(key, row.name, row.type, row.data);
    RegCloseKey(key);
  }
  HKEY volatileKey;
  // A volatile key lasts only as long as the machine. It is listed before the restart and must be
  // missing afterwards.
  ASSERT_EQ(RegCreateKeyExW(top, u"Volatile", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &volatileKey,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(volatileKey);
  // A key without values or sub-keys has nothing else to imply it in the file, so it must be
  // written for its own sake.
  RegCloseKey(create(u"RoundTrip\\Empty"));
  // Taken from the registry itself, so the comparison after the restart covers the order as well
  // as the names.
  std::vector<std::u16string> keysBefore = subkeys(top);
  RegCloseKey(top);

  // From here on everything is read from what was saved; the key handles have to be opened again.
  restart();

  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkTest\\RoundTrip", 0, KEY_READ, &top), ERROR_SUCCESS);
  std::vector<std::u16string> keysAfter = subkeys(top);
  std::erase(keysBefore, u"Volatile");
  EXPECT_EQ(keysAfter, keysBefore) << "volatile keys are not kept, every other name is";
  for (const auto& name : keyNames) {
    SCOPED_TRACE(winapi::toUtf8(name));
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(top, name.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    std::vector<ValueRecord> found = values(key);
    // Stops on a wrong count, because the loop below uses the same index for both lists.
    ASSERT_EQ(found.size(), std::size(rows));
    for (size_t i = 0; i < found.size(); ++i) {
      SCOPED_TRACE(rows[i].label);
      // Values enumerate in creation order, so value i must be row i; a file that saved them in
      // another order would fail here.
      EXPECT_EQ(found[i], (ValueRecord{rows[i].name, rows[i].type, rows[i].data}));
    }
    RegCloseKey(key);
  }
  RegCloseKey(top);
}

TEST_F(RegistryTest, EveryChangeReplacesTheFileWhole) {
  HKEY key = create(u"Atomic");
  setDword(key, u"first", 1);
  auto file = winapi::registryFile();
  ASSERT_TRUE(std::filesystem::exists(file)) << "written after the change, not only at shutdown";
  std::string before = readHostFile(file);
  EXPECT_NE(before.find("\"first\"=dword:00000001"), std::string::npos);
  // A second name for the current file: an in-place rewrite would show through it.
  auto keep = root_ / "kept-link";
  // If the file is replaced by a new one, this link keeps the old contents. It also keeps the old
  // inode in use, so its number cannot be given to the new file and spoil the comparison below.
  ASSERT_EQ(::link(file.c_str(), keep.c_str()), 0);
  struct stat oldStat, newStat;
  ASSERT_EQ(::stat(file.c_str(), &oldStat), 0);

  setDword(key, u"second", 2);

  ASSERT_EQ(::stat(file.c_str(), &newStat), 0);
  EXPECT_NE(oldStat.st_ino, newStat.st_ino) << "the file was rewritten in place";
  EXPECT_EQ(readHostFile(keep), before);
  EXPECT_NE(readHostFile(file).find("\"second\"=dword:00000002"), std::string::npos);
  // The temporary file must have become the registry file and not stay beside it.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
  RegCloseKey(key);
}

TEST_F(RegistryTest, LeftoverTemporaryFileFromACrashIsIgnored) {
  HKEY key = create(u"Crash");
  setDword(key, u"kept", 7);
  RegCloseKey(key);
  // Ends the machine first, so the complete file is final before the leftover is put next to it.
  winapi::shutdownMachine();
  auto file = winapi::registryFile();
  std::string complete = readHostFile(file);
  {
    // What a writer that died half-way leaves behind.
    std::ofstream partial(file.string() + ".tmp", std::ios::binary);
    // Half of the real contents followed by a key header without its closing bracket: loading this
    // file would fail or lose keys.
    partial << complete.substr(0, complete.size() / 2) << "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZkTest\\Cra";
  }
  start();
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZkTest\\Crash", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD value = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(key, u"kept", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);
  RegCloseKey(key);
  // Starting must neither take anything from the leftover nor rewrite a file that has not changed.
  EXPECT_EQ(readHostFile(file), complete);
}

TEST_F(RegistryTest, MalformedFileStopsTheMachineFromStarting) {
  winapi::shutdownMachine();
  {
    std::ofstream broken(winapi::registryFile(), std::ios::binary);
    broken << "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"ok\"=dword:00000001\n\"bad\"=dword:xyz\n";
  }
  std::string why;
  EXPECT_FALSE(winapi::startMachine({root_, {}, true}, &why));
  EXPECT_NE(why.find("line 3"), std::string::npos) << why;
  // Empties the file, which then loads without complaint, so the test ends with a running machine
  // as it began.
  std::ofstream(winapi::registryFile(), std::ios::binary | std::ios::trunc);
  start();
}

// Names the registry calls could never address, and nesting past the
// platform's limit, are refused rather than loaded half-usable.
TEST_F(RegistryTest, FilesWithUnaddressableNamesOrTooDeepKeysAreRefused) {
  std::string deep = "[HKEY_LOCAL_MACHINE";
  // The root does not count as a level, so 513 names below it are one more than allowed.
  for (int i = 0; i < 513; ++i) deep += "\\k";
  deep += "]\n";
  // The first row gives its length of 37, because a plain literal would end at the NUL. Its twin
  // without the NUL loads, which shows that the NUL alone causes the refusal; %005C and %0000 are
  // the escaped backslash and NUL.
  struct Row {
    const char* label;
    std::string text;
    bool loads;
  } rows[] = {
      {"NUL in a value name", std::string("[HKEY_LOCAL_MACHINE\\k]\n\"a\0b\"=dword:1\n", 37), false},
      {"the same without the NUL", "[HKEY_LOCAL_MACHINE\\k]\n\"ab\"=dword:1\n", true},
      {"backslash in a key name", "[HKEY_LOCAL_MACHINE\\a%005Cb]\n", false},
      {"NUL in a key name", "[HKEY_LOCAL_MACHINE\\a%0000b]\n", false},
      {"513 levels", deep, false},
  };
  winapi::shutdownMachine();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::ofstream(winapi::registryFile(), std::ios::binary | std::ios::trunc) << row.text;
    EXPECT_EQ(winapi::startMachine({root_, {}, true}), row.loads);
    // The row that loads leaves a machine running, and it must end before the next file is written
    // and tried.
    winapi::shutdownMachine();
  }
  std::ofstream(winapi::registryFile(), std::ios::binary | std::ios::trunc);
  start();
}

TEST_F(RegistryTest, KeysNestDownTo512Levels) {
  std::u16string path = u"k";
  // One name is there already and the loop adds 511, which makes exactly 512 levels.
  for (int i = 1; i < 512; ++i) path += u"\\k";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // The 513th level, which the create call must refuse.
  path += u"\\k";
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
  restart();  // the deepest key is saved and loads again
  // Drops the last backslash and k, two characters, to get back to the 512 levels that were
  // created.
  path.resize(path.size() - 2);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

// Four threads write 25 values each under a common parent, so they compete both for creating that
// parent and for saving the file.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 4, kValues = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      HKEY key;
      std::u16string path = u"SOFTWARE\\ZkTest\\Shared\\T" + std::u16string(1, char16_t(u'0' + t));
      // A thread that fails here just stops; the missing key is then noticed when the main thread
      // opens it after the restart.
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr))
        return;
      for (DWORD i = 0; i < kValues; ++i) {
        std::u16string name = u"v" + winapi::toUtf16(std::to_string(i));
        // The status is not looked at here, since a lost or failed write shows up in the count at
        // the end.
        RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), 4);
      }
      RegCloseKey(key);
    });
  }
  for (auto& thread : threads) thread.join();
  // Counting after a restart checks the file and not just memory, so a save that overwrote another
  // thread's change would be seen.
  restart();
  for (int t = 0; t < kThreads; ++t) {
    HKEY key;
    std::u16string path = u"SOFTWARE\\ZkTest\\Shared\\T" + std::u16string(1, char16_t(u'0' + t));
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(values(key).size(), size_t(kValues));
    RegCloseKey(key);
  }
}

}  // namespace
