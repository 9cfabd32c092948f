/*
 * Passes camera calls straight to the kernel through one stateless object that the whole process
 * shares, so descriptors and mappings stay the caller's to release.
 */
#include "scanner/v4l2_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace scanner {

namespace {

class SystemDevice final : public V4l2Device {
public:
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int close(int fd) override { return ::close(fd); }
    // An interrupted call returns -1 with EINTR; V4l2Source::_ioctl does the repeating.
    int ioctl(int fd, unsigned long request, void* arg) override {
        return ::ioctl(fd, request, arg);
    }
    void* mmap(std::size_t length, int prot, int flags, int fd, off_t offset) override {
        // The null address lets the kernel choose where the mapping goes.
        return ::mmap(nullptr, length, prot, flags, fd, offset);
    }
    int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
    int poll(pollfd* fds, nfds_t count, int timeout_ms) override {
        return ::poll(fds, count, timeout_ms);
    }
};

}  // namespace

std::shared_ptr<V4l2Device> system_v4l2_device() {
    // Built once, on the first call, even if threads race; a holder's shared_ptr keeps it alive
    // past static destruction.
    static const auto device = std::make_shared<SystemDevice>();
    return device;
}

}  // namespace scanner
