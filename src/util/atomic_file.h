#pragma once
// Crash-safe file replacement: the new content goes to a temporary file in the target's
// folder, is flushed to disk, and is renamed over the target, so a crash leaves the old file
// or the new one, never half of either. A symbolic link at the target is kept and its target
// replaced.

#include <sys/types.h>

#include <string>

namespace util {

class StagedFile {
 public:
  // Writes and flushes the temporary file. `mode` is the new file's mode; with
  // `keep_existing_mode` an existing target keeps its mode and owner instead. Throws
  // std::system_error.
  StagedFile(const std::string& target, const std::string& text, mode_t mode,
             bool keep_existing_mode);
  ~StagedFile();  // removes the temporary file unless committed
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Renames the temporary file over the target. Throws std::system_error.
  void commit();

 private:
  std::string target_;
  std::string temp_;
  bool committed_ = false;
};

inline void write_file_atomically(const std::string& target, const std::string& text, mode_t mode,
                                  bool keep_existing_mode) {
  StagedFile(target, text, mode, keep_existing_mode).commit();
}

}  // namespace util
