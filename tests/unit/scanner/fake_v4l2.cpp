/*
 * Plays the kernel's part in a V4L2 capture loop, entirely in memory. The program opens a path,
 * sets a format, requests, maps and queues buffers, then polls and dequeues; a descriptor leads to
 * a path, and the path to that camera's state. Frames and unplugs from the test wait as events and
 * take effect only inside poll, so the test decides when they happen. A buffer's index goes from
 * waiting to filled and then back to the program, its queued flag set until the dequeue. Public
 * calls take the one non-recursive mutex; private helpers run under it and must not lock again.
 */
#include "fake_v4l2.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace fake_v4l2 {

namespace {

// The offset QUERYBUF hands out for a buffer, as drivers hand out a cookie per buffer.
constexpr off_t PAGE = 4096;

// Picks the size S_FMT answers with. With 640x480 and 1280x720 on offer, a request for 1000x800
// gets 640x480, since 1280 is too wide. Of equal areas the first listed wins.
cv::Size given_size(const Node& node, int width, int height) {
    const cv::Size* best = nullptr;
    for (const cv::Size& s : node.sizes) {
        if (s.width <= width && s.height <= height && (best == nullptr || s.area() > best->area()))
            best = &s;
    }
    // Nothing fits, as with 320x240 asked of the default sizes, so the smallest area is given,
    // here 640x480.
    if (best == nullptr) {
        for (const cv::Size& s : node.sizes) {
            if (best == nullptr || s.area() < best->area()) best = &s;
        }
    }
    // A node that lists no sizes accepts whatever was asked.
    return best != nullptr ? *best : cv::Size(width, height);
}

}  // namespace

// The capabilities field keeps its default, which includes video capture, so only device_caps
// tells this node from the video node.
Node metadata_node() {
    Node node;
    node.device_caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    node.formats = {v4l2_fourcc('U', 'V', 'C', 'H')};
    return node;
}

// The starting format is built from the node's current size and its first pixel format, so G_FMT
// and REQBUFS have usable values before any S_FMT. Adding a path again replaces that camera's
// whole state, counters included.
void System::add(const std::string& path, Node node) {
    const std::lock_guard lock(_m);
    Camera camera;
    camera.node = std::move(node);
    camera.format.width = static_cast<std::uint32_t>(camera.node.current.width);
    camera.format.height = static_cast<std::uint32_t>(camera.node.current.height);
    camera.format.pixelformat = camera.node.formats.empty() ? 0 : camera.node.formats.front();
    _fill_format(camera, camera.format);
    _cameras[path] = std::move(camera);
}

// Frames name no camera; _deliver picks one when the event is taken out at the next poll that is
// not interrupted.
void System::send(Frame frame) {
    const std::lock_guard lock(_m);
    _events.push_back({false, {}, std::move(frame)});
}

// Queued behind the frames already sent, so those are delivered first. The path is looked up only
// in _deliver, where an unknown one throws.
void System::unplug(const std::string& path) {
    const std::lock_guard lock(_m);
    _events.push_back({true, path, {}});
}

// Acts at once, unlike unplug, and does not pass through the event queue. The format, the counters
// in seen and the open descriptors survive; streaming and buffers must be set up again.
void System::replug(const std::string& path) {
    const std::lock_guard lock(_m);
    auto& camera = _cameras.at(path);
    camera.unplugged = false;
    camera.streaming = false;
    camera.buffers.clear();
    camera.waiting.clear();
    camera.filled.clear();
}

// The error is shared by all cameras and used up by the first DQBUF on a streaming one. Passing 0
// withdraws it.
void System::fail_next_dequeue(int error) {
    const std::lock_guard lock(_m);
    _dequeue_error = error;
}

// Nothing resets this flag, so it holds for the rest of this object's life and for every camera.
void System::end_stream_silently() {
    const std::lock_guard lock(_m);
    _silent_end = true;
}

// Sets the two counts rather than adding to them, so a later call replaces what is left of an
// earlier one.
void System::interrupt(int polls, int ioctls) {
    const std::lock_guard lock(_m);
    _interrupt_polls = polls;
    _interrupt_ioctls = ioctls;
}

// Returns a copy, so later calls do not change it. The counters come from camera.seen, while
// buffers, queued, format and streaming are taken from the live state here. An unknown path
// throws.
System::Seen System::seen(const std::string& path) {
    const std::lock_guard lock(_m);
    const Camera& camera = _cameras.at(path);
    Seen seen = camera.seen;
    seen.buffers = static_cast<int>(camera.buffers.size());
    seen.queued = static_cast<int>(camera.waiting.size() + camera.filled.size());
    seen.format = camera.format;
    seen.streaming = camera.streaming;
    return seen;
}

int System::open_descriptors() {
    const std::lock_guard lock(_m);
    return static_cast<int>(_fds.size());
}

int System::_fail(int error) {
    errno = error;
    return -1;
}

// Returns null for a descriptor that is not open. Cameras are never erased from the map, so the
// lookup by path succeeds for every open descriptor and the pointer stays valid while the lock is
// held.
System::Camera* System::_camera_of(int fd) {
    const auto it = _fds.find(fd);
    if (it == _fds.end()) return nullptr;
    return &_cameras.at(it->second);
}

// Failed opens are not counted. Descriptors count up from 100 and are never handed out twice, so
// using one after its close gives EBADF instead of reaching a newer one.
int System::open(const char* path, int flags) {
    const std::lock_guard lock(_m);
    const auto it = _cameras.find(path);
    if (it == _cameras.end()) return _fail(ENOENT);
    if (it->second.unplugged) return _fail(ENODEV);
    ++it->second.seen.opens;
    it->second.seen.open_flags = flags;
    const int fd = _next_fd++;
    _fds[fd] = path;
    return fd;
}

// Also works on an unplugged camera, so a program can clean up after losing it. The camera pointer
// outlives the erase below because it points into _cameras, not _fds.
int System::close(int fd) {
    const std::lock_guard lock(_m);
    Camera* camera = _camera_of(fd);
    if (camera == nullptr) {
        return _fail(EBADF);
    }
    ++camera->seen.closes;
    _fds.erase(fd);
    // The last descriptor gone: the driver stops and frees what is not mapped.
    const bool last = std::none_of(_fds.begin(), _fds.end(), [&](const auto& entry) {
        return &_cameras.at(entry.second) == camera;
    });
    if (last) {
        camera->streaming = false;
        camera->waiting.clear();
        camera->filled.clear();
        // Mappings outlive the descriptor, so one mapped buffer keeps all the memory and a later
        // munmap still finds its address.
        const bool mapped = std::any_of(camera->buffers.begin(), camera->buffers.end(),
                                        [](const Buffer& b) { return b.mapped; });
        if (!mapped) camera->buffers.clear();
    }
    return 0;
}

// Derives the layout from width, height and pixel format, which must be set beforehand. YUYV takes
// 2 bytes a pixel plus padding: 640x480 with 64 bytes of padding gives rows of 1344 and an image
// of 645120. Other formats have no row length and get 2 bytes a pixel as room, 614400 for 640x480.
void System::_fill_format(const Camera& camera, v4l2_pix_format& pix) {
    pix.field = V4L2_FIELD_NONE;
    if (pix.pixelformat == YUYV) {
        pix.bytesperline = pix.width * 2 + camera.node.row_padding;
        pix.sizeimage = pix.bytesperline * pix.height;
    } else {
        pix.bytesperline = 0;
        pix.sizeimage = pix.width * pix.height * 2;
    }
}

int System::ioctl(int fd, unsigned long request, void* arg) {
    const std::lock_guard lock(_m);
    Camera* camera = _camera_of(fd);
    if (camera == nullptr) return _fail(EBADF);
    // Comes after the descriptor check, so a bad descriptor uses up no interruption, and before
    // the unplug check, so EINTR can precede ENODEV. The request itself is not carried out and can
    // be repeated.
    if (_interrupt_ioctls > 0) {
        --_interrupt_ioctls;
        return _fail(EINTR);
    }
    if (camera->unplugged) return _fail(ENODEV);
    return _ioctl(*camera, request, arg);
}

// Answers one request for a plugged-in camera, with the lock held by ioctl. Results go into the
// caller's struct, and failures return through _fail with errno set.
int System::_ioctl(Camera& camera, unsigned long request, void* arg) {
    const Node& node = camera.node;
    switch (request) {
        case VIDIOC_QUERYCAP: {
            if (node.not_v4l2) return _fail(ENOTTY);
            auto* caps = static_cast<v4l2_capability*>(arg);
            *caps = {};
            std::snprintf(reinterpret_cast<char*>(caps->driver), sizeof caps->driver, "fake");
            caps->capabilities = node.capabilities;
            caps->device_caps = node.device_caps;
            return 0;
        }
        // EINVAL past the last index is how a program counting up from 0 learns that the list has
        // ended.
        case VIDIOC_ENUM_FMT: {
            auto* description = static_cast<v4l2_fmtdesc*>(arg);
            if (description->type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
                description->index >= node.formats.size())
                return _fail(EINVAL);
            description->pixelformat = node.formats[description->index];
            return 0;
        }
        case VIDIOC_G_FMT: {
            auto* format = static_cast<v4l2_format*>(arg);
            if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return _fail(EINVAL);
            format->fmt.pix = camera.format;
            return 0;
        }
        case VIDIOC_S_FMT: {
            auto* format = static_cast<v4l2_format*>(arg);
            if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return _fail(EINVAL);
            // Buffers were sized for the current format, so it stays fixed until REQBUFS with
            // count 0 frees them.
            if (!camera.buffers.empty()) return _fail(EBUSY);
            v4l2_pix_format& pix = format->fmt.pix;
            // Stored before pix is changed, because pix refers to the caller's own struct and the
            // answer overwrites the request.
            camera.seen.asked.push_back(pix);
            const bool offered = std::find(node.formats.begin(), node.formats.end(),
                                           pix.pixelformat) != node.formats.end();
            // A substitute wins even over an offered format. Without one, an unknown format falls
            // back to the first listed, so formats must not be empty then.
            if (node.substitute != 0)
                pix.pixelformat = node.substitute;
            else if (!offered)
                pix.pixelformat = node.formats.front();
            const cv::Size size =
                given_size(node, static_cast<int>(pix.width), static_cast<int>(pix.height));
            pix.width = static_cast<std::uint32_t>(size.width);
            pix.height = static_cast<std::uint32_t>(size.height);
            _fill_format(camera, pix);
            camera.format = pix;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* request_buffers = static_cast<v4l2_requestbuffers*>(arg);
            if (request_buffers->memory != V4L2_MEMORY_MMAP ||
                request_buffers->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
                return _fail(EINVAL);
            if (camera.streaming) return _fail(EBUSY);
            // Freeing mapped memory would leave the program with dangling pointers, so the call is
            // refused and counted as a bad one.
            if (std::any_of(camera.buffers.begin(), camera.buffers.end(),
                            [](const Buffer& b) { return b.mapped; })) {
                ++camera.seen.bad_calls;
                return _fail(EBUSY);
            }
            camera.buffers.clear();
            camera.waiting.clear();
            camera.filled.clear();
            // The program must read the count back: asking for 40 with the default limit yields
            // 32, and 0 frees everything and allocates nothing.
            const unsigned count = std::min(request_buffers->count, node.max_buffers);
            for (unsigned i = 0; i < count; ++i) {
                Buffer buffer;
                buffer.memory.assign(camera.format.sizeimage, 0);
                camera.buffers.push_back(std::move(buffer));
            }
            request_buffers->count = count;
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* buffer = static_cast<v4l2_buffer*>(arg);
            if (buffer->index >= camera.buffers.size()) return _fail(EINVAL);
            buffer->length =
                static_cast<std::uint32_t>(camera.buffers[buffer->index].memory.size());
            // mmap divides by PAGE to get the index back: buffer 2 gets 8192, and 8192 / 4096 is
            // 2.
            buffer->m.offset = static_cast<std::uint32_t>(buffer->index * PAGE);
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* buffer = static_cast<v4l2_buffer*>(arg);
            // The flag stays set from here until DQBUF or STREAMOFF, so a filled buffer not yet
            // dequeued is refused as well. Queueing before STREAMON is allowed.
            if (buffer->index >= camera.buffers.size() || camera.buffers[buffer->index].queued) {
                ++camera.seen.bad_calls;
                return _fail(EINVAL);
            }
            camera.buffers[buffer->index].queued = true;
            camera.waiting.push_back(buffer->index);
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto* buffer = static_cast<v4l2_buffer*>(arg);
            if (!camera.streaming) return _fail(EINVAL);
            // Checked before the filled queue, so a frame already there is not lost and the next
            // dequeue can take it.
            if (_dequeue_error != 0) {
                const int error = _dequeue_error;
                _dequeue_error = 0;
                return _fail(error);
            }
            // Never blocks, whatever flags the node was opened with.
            if (camera.filled.empty()) return _fail(EAGAIN);
            const unsigned index = camera.filled.front();
            camera.filled.pop_front();
            Buffer& b = camera.buffers[index];
            b.queued = false;
            buffer->index = index;
            buffer->bytesused = b.bytes_used;
            buffer->flags = b.flags;
            buffer->length = static_cast<std::uint32_t>(b.memory.size());
            return 0;
        }
        case VIDIOC_STREAMON: {
            if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE || camera.buffers.empty())
                return _fail(EINVAL);
            camera.streaming = true;
            ++camera.seen.streamons;
            return 0;
        }
        // Clearing the queued flags along with both queues lets the program queue every buffer
        // again after a restart. Frames filled but not dequeued are discarded.
        case VIDIOC_STREAMOFF: {
            if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) return _fail(EINVAL);
            camera.streaming = false;
            // Every buffer comes back to the program, filled or not.
            for (Buffer& b : camera.buffers) b.queued = false;
            camera.waiting.clear();
            camera.filled.clear();
            ++camera.seen.streamoffs;
            return 0;
        }
        default:
            return _fail(ENOTTY);
    }
}

void* System::mmap(std::size_t length, int prot, int flags, int fd, off_t offset) {
    const std::lock_guard lock(_m);
    Camera* camera = _camera_of(fd);
    if (camera == nullptr || camera->unplugged || (flags & MAP_SHARED) == 0 ||
        (prot & PROT_READ) == 0 || offset % PAGE != 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    const auto index = static_cast<std::size_t>(offset / PAGE);
    // The length must equal the one QUERYBUF reported, and a buffer can be mapped just once at a
    // time. Breaking either rule counts as a bad call, unlike the argument errors above.
    if (index >= camera->buffers.size() || camera->buffers[index].memory.size() != length ||
        camera->buffers[index].mapped) {
        ++camera->seen.bad_calls;
        errno = EINVAL;
        return MAP_FAILED;
    }
    camera->buffers[index].mapped = true;
    ++camera->seen.maps;
    // The program gets the vector's own storage, so what _deliver copies in is visible without a
    // further step. The vector must not be resized while mapped.
    return camera->buffers[index].memory.data();
}

// Finds the buffer by address, as munmap gets no descriptor, and so works after close or unplug.
// An address that matches no buffer fails without being counted, since no camera can be blamed.
int System::munmap(void* address, std::size_t length) {
    const std::lock_guard lock(_m);
    for (auto& [path, camera] : _cameras) {
        for (Buffer& b : camera.buffers) {
            if (b.memory.data() != address) continue;
            if (!b.mapped || b.memory.size() != length) {
                ++camera.seen.bad_calls;
                return _fail(EINVAL);
            }
            b.mapped = false;
            ++camera.seen.unmaps;
            return 0;
        }
    }
    return _fail(EINVAL);
}

// Empties the event queue in order. With a frame, an unplug and another frame queued, the first
// can fill a buffer, while the second finds that camera unplugged.
void System::_deliver() {
    while (!_events.empty()) {
        Event event = std::move(_events.front());
        _events.pop_front();
        if (event.unplug) {
            _cameras.at(event.path).unplugged = true;
            continue;
        }
        // A frame comes from the camera that streams.
        for (auto& [path, camera] : _cameras) {
            // The first streaming camera in path order takes the frame. When none streams, the
            // frame vanishes and is not counted as dropped.
            if (!camera.streaming || camera.unplugged) continue;
            if (camera.waiting.empty()) {
                ++camera.seen.dropped;
                break;
            }
            const unsigned index = camera.waiting.front();
            camera.waiting.pop_front();
            Buffer& b = camera.buffers[index];
            // A frame longer than the buffer is cut to fit. Zeroing first keeps the tail of an
            // earlier, longer frame from showing behind a shorter one.
            const std::size_t n = std::min(event.frame.bytes.size(), b.memory.size());
            std::fill(b.memory.begin(), b.memory.end(), 0);
            std::copy_n(event.frame.bytes.begin(), n, b.memory.begin());
            // A size given by the test is passed on unchecked against the bytes copied, so a test
            // can report 0 or a short count for a full frame.
            b.bytes_used = static_cast<std::uint32_t>(
                event.frame.bytes_used < 0 ? static_cast<long>(n) : event.frame.bytes_used);
            b.flags = event.frame.flags;
            camera.filled.push_back(index);
            break;
        }
    }
}

// Handles exactly one descriptor and never sleeps. The order of the checks below ranks the
// outcomes: unplugged, then stream error, then a filled buffer, then a pending dequeue error.
int System::poll(pollfd* fds, nfds_t count, int timeout_ms) {
    const std::lock_guard lock(_m);
    if (count != 1) return _fail(EINVAL);
    Camera* camera = _camera_of(fds[0].fd);
    if (camera == nullptr) return _fail(EBADF);
    // Recorded ahead of the interruption check, so interrupted polls show up in the list too.
    camera->seen.poll_timeouts.push_back(timeout_ms);
    if (_interrupt_polls > 0) {
        --_interrupt_polls;
        return _fail(EINTR);
    }
    // Must come before revents is worked out, so that a frame or an unplug sent just now is
    // reported by this very poll.
    _deliver();
    fds[0].revents = 0;
    if (camera->unplugged) {
        fds[0].revents = POLLERR | POLLHUP;
    } else if (!camera->streaming || _silent_end) {
        fds[0].revents = POLLERR;
    } else if (!camera->filled.empty()) {
        fds[0].revents = POLLIN | POLLRDNORM;
    } else if (_dequeue_error != 0) {
        // What an unplugged camera's driver may still report before its node goes.
        fds[0].revents = POLLIN;
    }
    // Nothing to report: the time-out, at once (the test's clock is not the wall's).
    return fds[0].revents != 0 ? 1 : 0;
}

}  // namespace fake_v4l2
