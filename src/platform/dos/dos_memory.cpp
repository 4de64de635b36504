// Memory files: names that the binary streams open in memory instead of on the host.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dos/dos_memory.h"
#include "platform/dos/dos_write.h"

namespace platform {

namespace {

using Contents = std::shared_ptr<const std::vector<unsigned char>>;
std::mutex memory_lock;
// A stored vector is never edited, only swapped for a new one, so a reader can use its shared
// pointer without the lock.
std::map<std::string, Contents> memory_files;

} // namespace

namespace dos_detail {

// Null sets no error: fopen then tries the host path. Even a write needs the name registered
// beforehand.
Stream* open_memory(const char* name, bool read) {
    std::lock_guard<std::mutex> hold(memory_lock);
    const auto it = memory_files.find(name);
    if (it == memory_files.end()) return nullptr;
    auto* s = new Stream;
    s->in_memory = true;
    if (read) {
        s->contents = it->second;
    } else {
        s->writing = true;
        // Kept as a name, not an iterator, which dos_memory_forget would invalidate; closing after
        // that adds the entry again.
        s->memory_name = name;
    }
    return s;
}

void close_memory(Stream* s) {
    if (s->writing) {
        // In-memory fwrite appends to an empty buffer, so its size is exactly the bytes written: 3
        // and then 5 give 8.
        auto contents = std::make_shared<const std::vector<unsigned char>>(std::move(s->buffer));
        std::lock_guard<std::mutex> hold(memory_lock);
        memory_files[s->memory_name] = std::move(contents);
    }
    delete s;
}

} // namespace dos_detail

void dos_memory_file(const char* name, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    // Size 0 gives an empty file, even with null data.
    auto contents = std::make_shared<const std::vector<unsigned char>>(p, p + size);
    std::lock_guard<std::mutex> hold(memory_lock);
    memory_files[name] = std::move(contents);
}

bool dos_memory_contents(const char* name, std::vector<unsigned char>* contents) {
    std::lock_guard<std::mutex> hold(memory_lock);
    const auto it = memory_files.find(name);
    // On false, *contents is left unchanged.
    if (it == memory_files.end()) return false;
    *contents = *it->second;
    return true;
}

void dos_memory_forget() {
    std::lock_guard<std::mutex> hold(memory_lock);
    memory_files.clear();
}

} // namespace platform
