// The image file reader's promises for any file content: it reads an image or says why not in a
// short message that names the file, quotes no control byte and never says "line 0"; an image it
// reads is written back with its comment lines byte for byte and reads again the same.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "device/ft232r_image.h"
#include "device/image_file.h"
#include "fuzz_check.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Folder() {
  static const FuzzScratchFolder folder("hex-fuzz");
  return folder.Path();
}

void Put(const fs::path& file, const std::uint8_t* data, std::size_t size) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  KESTO_FUZZ_CHECK(out != nullptr);
  KESTO_FUZZ_CHECK(std::fwrite(data, 1, size, out) == size);
  std::fclose(out);
}

std::string Content(const fs::path& file) {
  std::string content;
  std::FILE* in = std::fopen(file.c_str(), "rb");
  KESTO_FUZZ_CHECK(in != nullptr);
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) content.append(buffer, got);
  std::fclose(in);
  return content;
}

void CheckMessage(const std::string& error, const fs::path& file) {
  const std::string name = file.string();
  KESTO_FUZZ_CHECK(error.compare(0, name.size() + 1, name + ":") == 0);
  KESTO_FUZZ_CHECK(error.size() <= name.size() + 160);
  KESTO_FUZZ_CHECK(error.compare(name.size(), 3, ":0:") != 0);  // the excerpt itself may hold ":0:"
  for (char c : error) KESTO_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = Folder() / "image.hex";
  Put(file, data, size);
  ft232r::Image image{};
  std::string error;
  std::string comment;
  if (!ft232r::ReadHexImage(file, image, error, &comment)) {
    CheckMessage(error, file);
    return 0;
  }
  KESTO_FUZZ_CHECK(error.empty());
  KESTO_FUZZ_CHECK(comment.empty() || (comment.front() == '#' && comment.back() == '\n'));

  const fs::path copy = Folder() / "copy.hex";
  KESTO_FUZZ_CHECK(ft232r::WriteHexImage(copy, image, comment, error));
  KESTO_FUZZ_CHECK(Content(copy) == comment + ft232r::HexLines(image));
  ft232r::Image again{};
  std::string commentAgain;
  KESTO_FUZZ_CHECK(ft232r::ReadHexImage(copy, again, error, &commentAgain));
  KESTO_FUZZ_CHECK(again == image);
  KESTO_FUZZ_CHECK(commentAgain == comment);
  return 0;
}
