// The configuration loader, fed the file through an in-memory file, and
// what --check-config then derives from a configuration that loaded.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/check_config.h"
#include "config/config.h"

namespace {

// The descriptor is made on the first call and kept for the whole run, so all inputs share one
// memory file.
int memoryFile() {
  static const int fd = [] {
    int made = memfd_create("velmaro-fuzz-config", 0);
    if (made < 0) std::abort();
    return made;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memoryFile();
  // Drops the previous input first: after 10 bytes, a 4-byte input would otherwise leave 6 old
  // bytes at the end.
  if (ftruncate(fd, 0) != 0) std::abort();
  for (size_t done = 0; done < size;) {
    ssize_t wrote = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (wrote <= 0) std::abort();
    done += static_cast<size_t>(wrote);
  }
  // The loader takes a path, and this one names the open descriptor.
  auto cfg = velmaro::config::LoadConfig("/proc/self/fd/" + std::to_string(fd));
  if (!cfg) return 0;
  (void)velmaro::config::CheckMewsPlatformAddress(*cfg);
  (void)velmaro::app::DescribeConfig(*cfg);
  (void)velmaro::app::ConfigWarnings(*cfg);
  (void)cfg->StateFilePath();
  (void)cfg->SyncedStateFile();
  return 0;
}
