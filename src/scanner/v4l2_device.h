#pragma once
// The system calls a V4L2 camera is driven with, behind one interface, so that tests
// drive the frame source with a device of their own in-process (no machine that runs
// them has a camera). Each call behaves as the system call of its name: -1 (or
// MAP_FAILED) with errno set on failure. Linux only.

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace scanner {

class V4l2Device {
public:
    virtual ~V4l2Device() = default;
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* mmap(std::size_t length, int prot, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void* address, std::size_t length) = 0;
    virtual int poll(pollfd* fds, nfds_t count, int timeout_ms) = 0;
};

// The real calls; shared by every source.
std::shared_ptr<V4l2Device> system_v4l2_device();

}  // namespace scanner
