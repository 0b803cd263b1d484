// The program's Windows resources (src/app/windows/kesto_usb_update.rc) as linked into an
// executable: this test program links the same .rc and reads its own resources the way Windows
// does, through the resource and version APIs and the raw resource data.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Resource(const wchar_t* name, const wchar_t* type) {
  HRSRC found = FindResourceW(nullptr, name, type);
  if (!found) return {};
  HGLOBAL loaded = LoadResource(nullptr, found);
  const auto* data = static_cast<const std::uint8_t*>(LockResource(loaded));
  return data ? Bytes(data, data + SizeofResource(nullptr, found)) : Bytes{};
}

std::uint16_t Word(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8));
}

std::uint32_t Dword(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(Word(bytes, at) | (Word(bytes, at + 2) << 16));
}

// ---- Icons ------------------------------------------------------------------------------------

struct IconImage {
  unsigned size = 0;  // width in pixels; the directory's 0 means 256
  unsigned bitCount = 0;
  Bytes data;
};

// The images of the .ico file, in its order.
std::vector<IconImage> IcoFileImages(const char* file) {
  std::ifstream in(file, std::ios::binary);
  const Bytes ico{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<IconImage> images;
  if (ico.size() < 6) return images;
  for (unsigned i = 0; i < Word(ico, 4); ++i) {
    const std::size_t entry = 6 + 16 * i;  // ICONDIRENTRY
    const std::uint32_t bytes = Dword(ico, entry + 8);
    const std::uint32_t offset = Dword(ico, entry + 12);
    images.push_back({ico.at(entry) == 0 ? 256u : ico.at(entry), Word(ico, entry + 6),
                      Bytes(ico.begin() + offset, ico.begin() + offset + bytes)});
  }
  return images;
}

// The images of an icon group resource, each looked up by its RT_ICON id.
std::vector<IconImage> GroupImages(const Bytes& group) {
  std::vector<IconImage> images;
  for (unsigned i = 0; i < Word(group, 4); ++i) {
    const std::size_t entry = 6 + 14 * i;  // GRPICONDIRENTRY
    const Bytes data = Resource(MAKEINTRESOURCEW(Word(group, entry + 12)), MAKEINTRESOURCEW(3) /* RT_ICON */);
    EXPECT_EQ(data.size(), Dword(group, entry + 8)) << "image " << i;
    images.push_back({group.at(entry) == 0 ? 256u : group.at(entry), Word(group, entry + 6), data});
  }
  return images;
}

TEST(AppResources, IconGroupHoldsTheFiveImagesOfTheIconFile) {
  const Bytes group = Resource(L"MAINICON", MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
  ASSERT_GE(group.size(), 6u) << "no icon group MAINICON";
  EXPECT_EQ(Word(group, 2), 1u);  // an icon, not a cursor
  const std::vector<IconImage> linked = GroupImages(group);
  const std::vector<IconImage> file = IcoFileImages(KESTO_APP_ICON);

  std::set<unsigned> sizes;
  for (const IconImage& image : linked) sizes.insert(image.size);
  EXPECT_EQ(sizes, (std::set<unsigned>{16, 24, 32, 48, 256}));
  ASSERT_EQ(linked.size(), file.size());
  for (std::size_t i = 0; i < linked.size(); ++i) {
    EXPECT_EQ(linked[i].size, file[i].size) << "image " << i;
    EXPECT_EQ(linked[i].bitCount, 32u) << "image " << i;
    EXPECT_TRUE(linked[i].data == file[i].data) << "image " << i << " differs from the icon file";
  }
}

TEST(AppResources, EveryIconSizeLoads) {
  for (const int size : {16, 24, 32, 48, 256}) {
    HANDLE icon = LoadImageW(GetModuleHandleW(nullptr), L"MAINICON", IMAGE_ICON, size, size, 0);
    EXPECT_NE(icon, nullptr) << size;
    if (icon) DestroyIcon(static_cast<HICON>(icon));
  }
}

// ---- Version block ----------------------------------------------------------------------------

// A node of the version resource: wLength, wValueLength, wType, key, value, children; each part
// starts on a 32-bit boundary.
struct VersionNode {
  std::u16string key;
  Bytes value;
  bool text = false;
  std::vector<VersionNode> children;
};

std::size_t Aligned(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

bool ParseVersionNode(const Bytes& bytes, std::size_t at, VersionNode& node, std::size_t& next) {
  if (at + 6 > bytes.size()) return false;
  const std::size_t end = at + Word(bytes, at);
  const std::size_t valueLength = Word(bytes, at + 2);
  node.text = Word(bytes, at + 4) == 1;
  if (end > bytes.size() || end < at + 6) return false;
  std::size_t cursor = at + 6;
  for (; cursor + 1 < end && Word(bytes, cursor) != 0; cursor += 2) {
    node.key.push_back(static_cast<char16_t>(Word(bytes, cursor)));
  }
  cursor = Aligned(cursor + 2);
  const std::size_t valueBytes = node.text ? 2 * valueLength : valueLength;
  if (cursor + valueBytes > end) return false;
  node.value.assign(bytes.begin() + static_cast<std::ptrdiff_t>(cursor),
                    bytes.begin() + static_cast<std::ptrdiff_t>(cursor + valueBytes));
  cursor = Aligned(cursor + valueBytes);
  while (cursor < end) {
    VersionNode child;
    if (!ParseVersionNode(bytes, cursor, child, cursor)) return false;
    node.children.push_back(child);
    cursor = Aligned(cursor);
  }
  next = end;
  return true;
}

std::u16string Text(const VersionNode& node) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < node.value.size(); i += 2) {
    const auto unit = static_cast<char16_t>(node.value[i] | (node.value[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

std::vector<std::u16string> Keys(const VersionNode& node) {
  std::vector<std::u16string> keys;
  for (const VersionNode& child : node.children) keys.push_back(child.key);
  return keys;
}

const VersionNode* Child(const VersionNode& node, std::u16string_view key) {
  for (const VersionNode& child : node.children) {
    if (child.key == key) return &child;
  }
  return nullptr;
}

class VersionBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    const Bytes bytes = Resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16) /* RT_VERSION */);
    ASSERT_FALSE(bytes.empty()) << "no version resource 1";
    std::size_t end = 0;
    ASSERT_TRUE(ParseVersionNode(bytes, 0, root_, end)) << "malformed version resource";
  }
  VersionNode root_;
};

TEST_F(VersionBlock, FixedPartSaysOneZeroZeroZero) {
  EXPECT_EQ(root_.key, u"VS_VERSION_INFO");
  ASSERT_EQ(root_.value.size(), sizeof(VS_FIXEDFILEINFO));
  VS_FIXEDFILEINFO fixed;
  std::memcpy(&fixed, root_.value.data(), sizeof fixed);
  EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed.dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed.dwFileVersionLS, 0u);
  EXPECT_EQ(fixed.dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed.dwProductVersionLS, 0u);
  EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_F(VersionBlock, OneStringTableWithOnlyFileAndProductVersion) {
  const VersionNode* strings = Child(root_, u"StringFileInfo");
  ASSERT_NE(strings, nullptr);
  ASSERT_EQ(Keys(*strings), std::vector<std::u16string>{u"040904E4"});
  const VersionNode& table = strings->children.front();
  EXPECT_EQ(Keys(table), (std::vector<std::u16string>{u"FileVersion", u"ProductVersion"}));
  for (const VersionNode& value : table.children) {
    EXPECT_TRUE(value.text);
    EXPECT_EQ(Text(value), u"1.0.0.0");
  }
}

TEST_F(VersionBlock, TranslationIsUsEnglishWindowsLatin1) {
  const VersionNode* variables = Child(root_, u"VarFileInfo");
  ASSERT_NE(variables, nullptr);
  const VersionNode* translation = Child(*variables, u"Translation");
  ASSERT_NE(translation, nullptr);
  EXPECT_EQ(translation->value, (Bytes{0x09, 0x04, 0xe4, 0x04}));
}

TEST(AppResources, VersionApiReadsTheVersionStrings) {
  wchar_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  const DWORD size = GetFileVersionInfoSizeW(path, nullptr);
  ASSERT_GT(size, 0u);
  std::vector<std::uint8_t> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, info.data()));
  for (const wchar_t* name :
       {L"\\StringFileInfo\\040904E4\\FileVersion", L"\\StringFileInfo\\040904E4\\ProductVersion"}) {
    wchar_t* text = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), name, reinterpret_cast<void**>(&text), &length)) << name;
    EXPECT_EQ(std::wstring(text), L"1.0.0.0") << name;
  }
  void* absent = nullptr;
  UINT length = 0;
  EXPECT_FALSE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904E4\\CompanyName", &absent, &length));
}

// ---- Manifest ---------------------------------------------------------------------------------

// The start tag of the first element `tag` whose attribute `name` has `value`; empty when none.
std::string Element(const std::string& xml, const std::string& tag, const std::string& name, const std::string& value) {
  for (std::size_t at = xml.find("<" + tag); at != std::string::npos; at = xml.find("<" + tag, at + 1)) {
    const std::string element = xml.substr(at, xml.find('>', at) - at + 1);
    if (element.find(" " + name + "=\"" + value + "\"") != std::string::npos) return element;
  }
  return {};
}

std::string Attribute(const std::string& element, const std::string& name) {
  const std::string opening = " " + name + "=\"";
  const std::size_t start = element.find(opening);
  if (start == std::string::npos) return {};
  const std::size_t valueStart = start + opening.size();
  return element.substr(valueStart, element.find('"', valueStart) - valueStart);
}

// Whitespace inside a tag is folded to single spaces, so attributes can be found by " name=".
std::string FoldedWhitespace(const Bytes& bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    const bool space = byte == ' ' || byte == '\n' || byte == '\r' || byte == '\t';
    if (!space) {
      text.push_back(static_cast<char>(byte));
    } else if (!text.empty() && text.back() != ' ') {
      text.push_back(' ');
    }
  }
  return text;
}

TEST(AppResources, ManifestAsksForCommonControlsSixAndRunsAsInvoker) {
  const std::string manifest = FoldedWhitespace(Resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */));
  ASSERT_FALSE(manifest.empty()) << "no manifest resource 1";

  const std::string controls = Element(manifest, "assemblyIdentity", "name", "Microsoft.Windows.Common-Controls");
  ASSERT_FALSE(controls.empty()) << manifest;
  EXPECT_EQ(Attribute(controls, "version"), "6.0.0.0");
  EXPECT_EQ(Attribute(controls, "publicKeyToken"), "6595b64144ccf1df");
  EXPECT_LT(manifest.find("<dependentAssembly>"), manifest.find(controls));

  const std::string level = Element(manifest, "requestedExecutionLevel", "level", "asInvoker");
  ASSERT_FALSE(level.empty()) << manifest;
  EXPECT_EQ(Attribute(level, "uiAccess"), "false");
}

// The text between an element's start tag and its end tag; empty when there is no such element.
std::string Content(const std::string& xml, const std::string& tag) {
  const std::size_t start = xml.find("<" + tag);
  if (start == std::string::npos) return {};
  const std::size_t textStart = xml.find('>', start) + 1;
  const std::size_t end = xml.find("</" + tag + ">", textStart);
  return end == std::string::npos ? std::string() : xml.substr(textStart, end - textStart);
}

// Windows 8.1 reads dpiAware "true/pm"; Windows 10 and later read dpiAwareness first.
TEST(AppResources, ManifestDeclaresPerMonitorDpiAwareness) {
  const std::string manifest = FoldedWhitespace(Resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */));
  const std::string settings = Content(manifest, "windowsSettings");
  ASSERT_FALSE(settings.empty()) << manifest;
  EXPECT_LT(manifest.find("<application xmlns=\"urn:schemas-microsoft-com:asm.v3\">"), manifest.find(settings));
  EXPECT_EQ(Content(settings, "dpiAware"), "true/pm");
  EXPECT_EQ(Content(settings, "dpiAwareness"), "PerMonitorV2, PerMonitor");
  EXPECT_NE(settings.find("<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">"),
            std::string::npos);
  EXPECT_NE(settings.find("<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"),
            std::string::npos);
}

}  // namespace
