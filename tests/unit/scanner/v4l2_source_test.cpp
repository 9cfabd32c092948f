// The V4L2 frame source driven through an in-process camera (fake_v4l2.h): which nodes
// open, the format it settles on with the driver, frames decoded from real JPEG and YUYV
// bytes, bad frames, the newest frame only, time-outs and interrupted calls, an unplugged
// camera, and the scanner's capture loop running on it; and through the system's own
// calls, on nodes that are not cameras (no machine running the tests has one).

#include "scanner/v4l2_source.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "fake_v4l2.h"
#include "scanner/camera_scanner.h"
#include "scanner/cameras.h"

namespace {

using fake_v4l2::Frame;
using fake_v4l2::H264;
using fake_v4l2::MJPEG;
using fake_v4l2::Node;
using fake_v4l2::YUYV;
using scanner::V4l2Source;

const std::string CAMERA = "/dev/video0";
const cv::Size HD = {1280, 720};
const cv::Size VGA = {640, 480};

// The fake system is shared with the source, so the test can go on sending frames and reading
// counters while the source runs and after it is gone.
std::unique_ptr<V4l2Source> open_source(const std::shared_ptr<fake_v4l2::System>& system,
                                        const std::string& path = CAMERA,
                                        scanner::V4l2SourceOptions options = {}) {
    return std::make_unique<V4l2Source>(path, system, options);
}

std::shared_ptr<fake_v4l2::System> one_camera(Node node = {}) {
    auto system = std::make_shared<fake_v4l2::System>();
    system->add(CAMERA, std::move(node));
    return system;
}

// The settings the scanner's capture loop makes on every camera it opens.
void set_as_the_scanner_does(V4l2Source& source) {
    // The answers are ignored on purpose: a camera with YUYV only refuses MJPG here and must still
    // stream.
    source.set(cv::CAP_PROP_FOURCC, scanner::fourcc('M', 'J', 'P', 'G'));
    source.set(cv::CAP_PROP_FRAME_WIDTH, 1280);
    source.set(cv::CAP_PROP_FRAME_HEIGHT, 720);
    source.set(cv::CAP_PROP_BUFFERSIZE, 1);
}

// Streaming begins with the first read, which finds no frame yet.
void start_streaming(V4l2Source& source) {
    cv::Mat none;
    // This read settles the format, maps the buffers and starts the stream, then times out for
    // want of a frame. It therefore fails while the source stays open, which sets a quiet camera
    // apart from a lost one. A failed ASSERT leaves only this helper.
    ASSERT_FALSE(source.read(none));
    ASSERT_TRUE(source.is_opened());
}

// A source of the camera set as the scanner sets it, streaming.
std::unique_ptr<V4l2Source> streaming_source(const std::shared_ptr<fake_v4l2::System>& system) {
    // The settings come before the first read; a size set once the stream runs makes it restart.
    auto source = open_source(system);
    set_as_the_scanner_does(*source);
    start_streaming(*source);
    return source;
}

std::vector<unsigned char> frame_bytes(std::uint32_t format, const cv::Mat& image,
                                       std::uint32_t row_padding = 0) {
    // Padding applies to YUYV rows only; JPEG data has no row length, so the value is ignored
    // there.
    return format == YUYV ? fake_v4l2::yuyv_of(image, row_padding) : fake_v4l2::jpeg_of(image);
}

cv::Vec3d mean_of(const cv::Mat& image, const cv::Rect& area) {
    // The middle of the area: JPEG's blocks and YUYV's shared chroma smear its edges.
    const cv::Rect inner(area.x + area.width / 4, area.y + area.height / 4, area.width / 2,
                         area.height / 2);
    const cv::Scalar m = cv::mean(image(inner));
    return {m[0], m[1], m[2]};
}

// Red, green and blue in the test card's patches, in BGR order, and the whole image close
// to the one encoded.
void expect_like_the_card(const cv::Mat& frame, cv::Size size, double mean_tolerance) {
    // Type and size are checked first because absdiff throws when the two images do not match.
    ASSERT_EQ(frame.type(), CV_8UC3);
    ASSERT_EQ(frame.size(), size);
    const cv::Mat card = fake_v4l2::test_card(size);
    cv::Mat difference;
    cv::absdiff(frame, card, difference);
    const cv::Scalar mean_difference = cv::mean(difference);
    for (int c = 0; c < 3; ++c) {
        EXPECT_LT(mean_difference[c], mean_tolerance) << "channel " << c;
    }
    const std::vector<cv::Rect> patches = fake_v4l2::test_card_patches(size);
    // Relies on the patches being listed as red, green and blue.
    const cv::Vec3d red = mean_of(frame, patches[0]);
    const cv::Vec3d green = mean_of(frame, patches[1]);
    const cv::Vec3d blue = mean_of(frame, patches[2]);
    // The whole-image mean alone could miss swapped channels, so each patch is checked by channel:
    // in BGR order red must be high in channel 2 and low in the other two. The limits leave room
    // for what JPEG and YUYV lose.
    EXPECT_GT(red[2], 200);
    EXPECT_LT(red[0], 30);
    EXPECT_LT(red[1], 30);
    EXPECT_GT(green[1], 170);
    EXPECT_LT(green[0], 30);
    EXPECT_LT(green[2], 30);
    EXPECT_GT(blue[0], 190);
    EXPECT_LT(blue[1], 30);
    EXPECT_LT(blue[2], 30);
}

// ---- Which nodes open ----

struct NodeCase {
    const char* name;
    // When false, nothing is added to the system and `node` goes unused.
    bool exists;
    Node node;
    bool opens;
};

// `capabilities` describes the whole device and `device_caps` this one node. In V4L2 the second
// counts only when the first carries V4L2_CAP_DEVICE_CAPS.
Node with(std::uint32_t capabilities, std::uint32_t device_caps) {
    Node node;
    node.capabilities = capabilities;
    node.device_caps = device_caps;
    return node;
}

Node not_v4l2() {
    Node node;
    node.not_v4l2 = true;
    return node;
}

Node offering(std::vector<std::uint32_t> formats) {
    Node node;
    node.formats = std::move(formats);
    return node;
}

// A node has to capture video, be able to stream and offer a format the source can decode. What
// counts is the node's own capabilities, since a camera's metadata node belongs to a device that
// does capture video. The old driver sets no flag for node capabilities, so there the device's own
// have to be used.
TEST(V4l2Source, OpensOnlyNodesThatStreamVideo) {
    const NodeCase cases[] = {
        {"a camera's video node", true, Node{}, true},
        {"its metadata node, of a device that captures video", true, fake_v4l2::metadata_node(),
         false},
        {"a metadata node whose driver lists video formats too", true,
         [] {
             // The format list alone must not qualify a node: the capabilities here are still
             // those of a metadata node.
             Node node = fake_v4l2::metadata_node();
             node.formats = {MJPEG, YUYV};
             return node;
         }(),
         false},
        {"a capture node that cannot stream", true,
         with(V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE | V4L2_CAP_DEVICE_CAPS,
              V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE),
         false},
        {"a streaming node that outputs video", true,
         with(V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS,
              V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING),
         false},
        {"an old driver without node capabilities", true,
         with(V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, 0), true},
        {"a device that is no V4L2 node", true, not_v4l2(), false},
        {"a camera offering only H.264", true, offering({H264}), false},
        {"a camera offering H.264 and YUYV", true, offering({H264, YUYV}), true},
        {"no node at all", false, Node{}, false},
    };
    for (const NodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto system = std::make_shared<fake_v4l2::System>();
        if (c.exists) system->add(CAMERA, c.node);
        {
            // The inner block ends the source's life before the descriptors are counted again
            // below, so the destructor is checked as well.
            auto source = open_source(system);
            EXPECT_EQ(source->is_opened(), c.opens);
            if (c.exists) {
                EXPECT_EQ(system->seen().opens, 1);
                // With a non-blocking descriptor a dequeue returns at once when no frame is ready,
                // which leaves all waiting to poll and its time limit.
                EXPECT_NE(system->seen().open_flags & O_NONBLOCK, 0);
            }
            if (!c.opens) {
                EXPECT_EQ(system->open_descriptors(), 0) << "a node not opened is left open";
                // A source that did not open has to answer every call with false, since its
                // callers may read or set before they look at is_opened.
                cv::Mat frame;
                EXPECT_FALSE(source->read(frame));
                EXPECT_FALSE(source->set(cv::CAP_PROP_FRAME_WIDTH, 1280));
            }
        }
        EXPECT_EQ(system->open_descriptors(), 0);
        if (c.exists) {
            EXPECT_FALSE(system->seen().streaming);
        }
    }
}

TEST(V4l2Source, TheRealCallsOpenNoDeviceThatIsNotACamera) {
    // The system's own calls: a character device that is no V4L2 node, and no node.
    auto descriptors = [] {
        // Listing the directory opens a descriptor of its own, but that one is in both counts and
        // cancels out.
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto before = descriptors();
    // /dev/null can be opened and is found to be no V4L2 device only afterwards, so its descriptor
    // has to be closed again. The second path fails at the open itself.
    for (const char* path : {"/dev/null", "/dev/video-that-is-not-there"}) {
        SCOPED_TRACE(path);
        V4l2Source source(path, scanner::system_v4l2_device());
        EXPECT_FALSE(source.is_opened());
        cv::Mat frame;
        EXPECT_FALSE(source.read(frame));
        // Counted while `source` is still alive, so the refusal itself must have closed the
        // descriptor and not the destructor.
        EXPECT_EQ(descriptors(), before) << "a descriptor was left open";
    }
}

TEST(V4l2Source, TheCameraListOffersVideoNodesOnly) {
    // Two UVC cameras, each a video node followed by its metadata node.
    auto system = std::make_shared<fake_v4l2::System>();
    system->add("/dev/video0", Node{});
    system->add("/dev/video1", fake_v4l2::metadata_node());
    system->add("/dev/video2", Node{});
    system->add("/dev/video3", fake_v4l2::metadata_node());
    // Asks for indices 0 to 5, of which 4 and 5 have no node. The factory opens each through the
    // same source the scanner uses, so the list and the capture loop agree on what a camera is.
    const auto cameras = scanner::list_cameras(6, [&](int index) {
        return std::make_unique<V4l2Source>(scanner::v4l2_device_path(index), system);
    });
    // Entries keep the number of their device: the second camera is 2 and not 1, because its index
    // is what opens it later.
    const std::vector<scanner::CameraEntry> want = {{0, "Cámara 0"}, {2, "Cámara 2"}};
    EXPECT_EQ(cameras, want);
    EXPECT_EQ(system->open_descriptors(), 0);
    for (const char* path : {"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video3"}) {
        EXPECT_EQ(system->seen(path).streamons, 0) << path << ": a probe does not stream";
        // Compares opens with closes and not with a fixed number, so a probe may open a node more
        // than once as long as it leaves none open.
        EXPECT_EQ(system->seen(path).opens, system->seen(path).closes) << path;
    }
}

// ---- The format settled on ----

struct FormatCase {
    const char* name;
    std::vector<std::uint32_t> offered;
    std::vector<cv::Size> sizes;
    // The format the driver answers with whatever it was asked for; 0 leaves the request as it is.
    std::uint32_t substitute;
    bool ask_like_the_scanner;  // otherwise nothing is set before the first read
    bool mjpg_accepted;         // what set(CAP_PROP_FOURCC, MJPG) answers
    // What reaches the driver in the request; the `streamed` pair below is what it gives back and
    // what the frames then use.
    std::uint32_t asked_format;
    cv::Size asked_size;
    std::uint32_t streamed_format;
    cv::Size streamed_size;
};

// The driver has the last word: it may change the size or the format it was asked for, and the
// source must decode by the answer. Asked for 1280 x 720 with only 640 x 480 and 800 x 600 on
// offer, the fake gives 800 x 600; with only larger sizes it gives the smallest. In the YUYV-only
// case the refused MJPG leaves the wish for the size untouched.
TEST(V4l2Source, SettlesOnTheFormatTheDriverGivesBack) {
    const std::vector<cv::Size> sizes = {VGA, HD};
    const FormatCase cases[] = {
        {"MJPEG and YUYV at 1280 x 720", {MJPEG, YUYV}, sizes, 0, true, true, MJPEG, HD, MJPEG, HD},
        {"YUYV listed first, MJPEG still preferred",
         {YUYV, MJPEG},
         sizes,
         0,
         true,
         true,
         MJPEG,
         HD,
         MJPEG,
         HD},
        {"no MJPEG: YUYV", {YUYV}, sizes, 0, true, false, YUYV, HD, YUYV, HD},
        {"no 1280 x 720: the size given back",
         {MJPEG, YUYV},
         {VGA, {800, 600}},
         0,
         true,
         true,
         MJPEG,
         HD,
         MJPEG,
         {800, 600}},
        {"only sizes above the asked one: the smallest",
         {MJPEG},
         {{1920, 1080}, {2560, 1440}},
         0,
         true,
         true,
         MJPEG,
         HD,
         MJPEG,
         {1920, 1080}},
        {"a driver that answers YUYV to MJPEG",
         {MJPEG, YUYV},
         sizes,
         YUYV,
         true,
         true,
         MJPEG,
         HD,
         YUYV,
         HD},
        {"nothing asked: MJPEG at the current size",
         {YUYV, MJPEG},
         sizes,
         0,
         false,
         true,
         MJPEG,
         VGA,
         MJPEG,
         VGA},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        node.formats = c.offered;
        node.sizes = c.sizes;
        node.substitute = c.substitute;
        // Differs from the 1280 x 720 the scanner asks for, so the last case shows that a source
        // with no settings takes the size from the driver.
        node.current = VGA;
        auto system = one_camera(node);
        auto source = open_source(system);
        ASSERT_TRUE(source->is_opened());
        if (c.ask_like_the_scanner) {
            EXPECT_EQ(source->set(cv::CAP_PROP_FOURCC, scanner::fourcc('M', 'J', 'P', 'G')),
                      c.mjpg_accepted);
            EXPECT_TRUE(source->set(cv::CAP_PROP_FRAME_WIDTH, 1280));
            EXPECT_TRUE(source->set(cv::CAP_PROP_FRAME_HEIGHT, 720));
            EXPECT_TRUE(source->set(cv::CAP_PROP_BUFFERSIZE, 1));
        }
        start_streaming(*source);
        const auto seen = system->seen();
        // Four settings lead to a single request: they are only noted, and the first read sends
        // them together.
        ASSERT_EQ(seen.asked.size(), 1u);
        EXPECT_EQ(seen.asked[0].pixelformat, c.asked_format);
        EXPECT_EQ(
            cv::Size(static_cast<int>(seen.asked[0].width), static_cast<int>(seen.asked[0].height)),
            c.asked_size);
        EXPECT_EQ(source->pixel_format(), c.streamed_format);
        EXPECT_EQ(source->frame_size(), c.streamed_size);
        EXPECT_TRUE(seen.streaming);
        // With two buffers or more the driver can fill one while another is being read. All of
        // them have to be mapped and queued before the stream can deliver.
        EXPECT_GE(seen.buffers, 2);
        EXPECT_EQ(seen.maps, seen.buffers);
        EXPECT_EQ(seen.queued, seen.buffers);
        // A frame in the format and size the driver gave back reads as that size.
        system->send(frame_bytes(c.streamed_format, fake_v4l2::test_card(c.streamed_size)));
        cv::Mat frame;
        ASSERT_TRUE(source->read(frame));
        expect_like_the_card(frame, c.streamed_size, 6.0);
        EXPECT_EQ(system->seen().bad_calls, 0);
    }
}

// A false answer must leave the source as it was. After the refused YUYV and H.264 the stream
// still asks for MJPEG, and the sizes of 0 and -720 do not stop it from starting.
TEST(V4l2Source, RefusesWhatItCannotHonour) {
    auto system = one_camera(offering({MJPEG}));
    auto source = open_source(system);
    ASSERT_TRUE(source->is_opened());
    EXPECT_FALSE(source->set(cv::CAP_PROP_FOURCC, scanner::fourcc('Y', 'U', 'Y', 'V')))
        << "a format the camera does not offer";
    EXPECT_FALSE(source->set(cv::CAP_PROP_FOURCC, scanner::fourcc('H', '2', '6', '4')));
    EXPECT_FALSE(source->set(cv::CAP_PROP_BUFFERSIZE, 3)) << "frames are never kept queued";
    EXPECT_FALSE(source->set(cv::CAP_PROP_FRAME_WIDTH, 0));
    EXPECT_FALSE(source->set(cv::CAP_PROP_FRAME_HEIGHT, -720));
    // Exposure stands for the properties the source does not handle: it says no instead of
    // pretending to have set them.
    EXPECT_FALSE(source->set(cv::CAP_PROP_EXPOSURE, 10));
    EXPECT_TRUE(source->set(cv::CAP_PROP_BUFFERSIZE, 1));
    start_streaming(*source);
    EXPECT_EQ(system->seen().asked.at(0).pixelformat, MJPEG);
}

TEST(V4l2Source, ASizeAskedWhileStreamingRestartsTheStream) {
    auto system = one_camera();
    auto source = streaming_source(system);
    system->send(fake_v4l2::jpeg_of(fake_v4l2::test_card(HD)));
    cv::Mat frame;
    ASSERT_TRUE(source->read(frame));
    EXPECT_EQ(frame.size(), HD);
    // The driver takes no new format while its buffers are allocated or mapped.
    EXPECT_TRUE(source->set(cv::CAP_PROP_FRAME_WIDTH, 640));
    EXPECT_TRUE(source->set(cv::CAP_PROP_FRAME_HEIGHT, 480));
    // The next read starts the stream again with the new size, and finds no frame yet, as at the
    // first start.
    start_streaming(*source);
    system->send(fake_v4l2::jpeg_of(fake_v4l2::test_card(VGA)));
    ASSERT_TRUE(source->read(frame));
    expect_like_the_card(frame, VGA, 6.0);
    const auto seen = system->seen();
    // Width and height were set one after the other but led to one new request, which makes two
    // with the first.
    EXPECT_EQ(seen.asked.size(), 2u);
    EXPECT_EQ(seen.streamons, 2);
    EXPECT_EQ(seen.bad_calls, 0);
    // Both counters run over the whole life of the node. With 4 buffers, for example, it would be
    // 8 maps and 4 unmaps: the first set is gone and the second still in use.
    EXPECT_EQ(seen.maps, seen.unmaps + seen.buffers);
}

// ---- Frames decoded ----

struct DecodeCase {
    const char* name;
    std::uint32_t format;
    // Turns the test card into the bytes the camera sends.
    std::vector<unsigned char> (*bytes)(const cv::Mat& card);
    // Given to the node as the driver's extra bytes per row, so it has to equal the padding that
    // `bytes` adds. Reading such rows as if they were packed would shear the image.
    std::uint32_t row_padding;
    double tolerance;  // mean absolute difference per channel
};

TEST(V4l2Source, AFrameDecodesToTheImageTheCameraSaw) {
    // The tolerances follow the losses: 3 for YUYV, whose pixels share chroma in pairs, 4 for JPEG
    // and 8 for JPEG at quality 30. Bytes after the end of a JPEG are no error, since a driver may
    // count the rest of the buffer as used.
    const DecodeCase cases[] = {
        {"MJPEG with its Huffman tables", MJPEG,
         [](const cv::Mat& card) { return fake_v4l2::jpeg_of(card); }, 0, 4.0},
        {"MJPEG without Huffman tables, as UVC cameras send it", MJPEG,
         [](const cv::Mat& card) {
             auto jpeg = fake_v4l2::jpeg_of(card);
             auto bare = fake_v4l2::without_huffman_tables(jpeg);
             // Makes sure the helper really took the tables out; otherwise this case would only
             // repeat the first one.
             EXPECT_TRUE(fake_v4l2::has_huffman_tables(jpeg));
             EXPECT_FALSE(fake_v4l2::has_huffman_tables(bare));
             return bare;
         },
         0, 4.0},
        {"MJPEG at low quality", MJPEG,
         [](const cv::Mat& card) { return fake_v4l2::jpeg_of(card, 30); }, 0, 8.0},
        {"MJPEG with the buffer's rest after its end", MJPEG,
         [](const cv::Mat& card) {
             auto jpeg = fake_v4l2::jpeg_of(card);
             jpeg.insert(jpeg.end(), 5000, 0);
             return jpeg;
         },
         0, 4.0},
        {"YUYV", YUYV, [](const cv::Mat& card) { return fake_v4l2::yuyv_of(card); }, 0, 3.0},
        {"YUYV with rows longer than the image", YUYV,
         [](const cv::Mat& card) { return fake_v4l2::yuyv_of(card, 64); }, 64, 3.0},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        node.formats = {c.format};
        node.row_padding = c.row_padding;
        auto system = one_camera(node);
        auto source = streaming_source(system);
        system->send(c.bytes(fake_v4l2::test_card(HD)));
        cv::Mat frame;
        ASSERT_TRUE(source->read(frame));
        expect_like_the_card(frame, HD, c.tolerance);
        // The buffer goes back to the driver before read returns, so the frame just compared must
        // have pixels of its own and not point into the mapping.
        EXPECT_EQ(system->seen().queued, system->seen().buffers) << "the buffer was not given back";
    }
}

// ---- Bad frames ----

std::vector<unsigned char> good_jpeg() { return fake_v4l2::jpeg_of(fake_v4l2::test_card(HD)); }

struct BadCase {
    const char* name;
    // A function, so that each frame is built only when its case runs.
    Frame (*frame)();
};

// Damage to one frame is not the loss of the camera: the read fails and leaves the output empty,
// but the source stays open and its buffer returns to the queue. A buffer lost with each bad frame
// would in the end leave the driver with none to fill.
TEST(V4l2Source, ABadFrameFailsItsReadAndTheNextFrameReads) {
    const BadCase cases[] = {
        {"cut short in its scan",
         [] {
             auto jpeg = good_jpeg();
             // The header is whole and half of the scan is there. JPEG decoders often fill in the
             // rest and only warn, so this checks that such a half image is not handed out as a
             // frame.
             jpeg.resize(jpeg.size() / 2);
             return Frame{jpeg};
         }},
        {"cut short in its header",
         [] {
             auto jpeg = good_jpeg();
             jpeg.resize(120);
             return Frame{jpeg};
         }},
        {"not a JPEG",
         [] {
             std::vector<unsigned char> noise(40000);
             // The fixed seed gives the same noise on every run.
             cv::RNG rng(7);
             for (auto& b : noise) b = static_cast<unsigned char>(rng.uniform(0, 256));
             return Frame{noise};
         }},
        {"a JPEG with its frame header overwritten",
         [] {
             auto jpeg = good_jpeg();
             // The first SOF0 segment's precision and sizes become nonsense.
             for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
                 // After the two marker bytes come two of length, one of precision, two of height
                 // and two of width. Writing from i + 4 leaves the length intact, so the segment
                 // can still be walked over and only its contents are absurd.
                 if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
                     for (std::size_t k = i + 4; k < i + 12; ++k) jpeg[k] = 0xFF;
                     break;
                 }
             }
             return Frame{jpeg};
         }},
        {"larger than the size the driver gave back",
         [] {
             // A sound JPEG, but not of the 1280 x 720 agreed on, so a successful decode alone is
             // not enough to accept a frame.
             return Frame{fake_v4l2::jpeg_of(fake_v4l2::test_card({1920, 1088}))};
         }},
        {"no bytes used",
         [] {
             // The buffer holds a good JPEG but reports 0 bytes: the count decides, not what lies
             // in memory.
             return Frame{good_jpeg(), 0};
         }},
        {"flagged as an error by the driver",
         [] {
             // The bytes are a good JPEG, so only the driver's flag can make the read fail.
             return Frame{good_jpeg(), -1, V4L2_BUF_FLAG_ERROR};
         }},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto system = one_camera();
        auto source = streaming_source(system);
        system->send(c.frame());
        cv::Mat frame;
        EXPECT_FALSE(source->read(frame));
        EXPECT_TRUE(frame.empty());
        EXPECT_TRUE(source->is_opened());
        const auto seen = system->seen();
        EXPECT_EQ(seen.queued, seen.buffers) << "the bad frame's buffer was not given back";
        // One good frame right after shows that nothing of the bad one was kept.
        system->send(good_jpeg());
        ASSERT_TRUE(source->read(frame));
        expect_like_the_card(frame, HD, 4.0);
    }
}

TEST(V4l2Source, AShortYuyvFrameFailsItsRead) {
    auto system = one_camera(offering({YUYV}));
    auto source = streaming_source(system);
    auto bytes = fake_v4l2::yuyv_of(fake_v4l2::test_card(HD));
    // YUYV takes 2 bytes a pixel, so one row of 1280 is missing: 1,840,640 bytes out of 1,843,200.
    // Raw data has no decoder to notice this, so the length itself has to be checked, or the last
    // row would hold stale pixels.
    system->send(Frame{bytes, static_cast<long>(bytes.size() - 2 * 1280)});
    cv::Mat frame;
    EXPECT_FALSE(source->read(frame));
    EXPECT_TRUE(source->is_opened());
    system->send(Frame{bytes});
    ASSERT_TRUE(source->read(frame));
    expect_like_the_card(frame, HD, 3.0);
}

// ---- The newest frame ----

cv::Mat plain(cv::Size size, const cv::Scalar& bgr) { return cv::Mat(size, CV_8UC3, bgr); }

TEST(V4l2Source, ReadHandsOutTheNewestFrameOnly) {
    auto system = one_camera();
    auto source = streaming_source(system);
    const cv::Scalar colours[] = {{200, 0, 0}, {0, 200, 0}, {0, 0, 200}};
    // All three are waiting before the first read: blue, green and then red in BGR order, so only
    // the last one is high in channel 2.
    for (const cv::Scalar& colour : colours) system->send(fake_v4l2::jpeg_of(plain(HD, colour)));
    cv::Mat frame;
    ASSERT_TRUE(source->read(frame));
    const cv::Scalar got = cv::mean(frame);
    EXPECT_LT(got[0], 20);
    EXPECT_LT(got[1], 20);
    EXPECT_GT(got[2], 180) << "not the last frame sent";
    const auto seen = system->seen();
    EXPECT_EQ(seen.queued, seen.buffers) << "older frames' buffers were kept";
    EXPECT_EQ(seen.dropped, 0);
    // The older frames are gone, not handed out later.
    EXPECT_FALSE(source->read(frame));
    EXPECT_TRUE(source->is_opened());
    // An empty buffer among the frames waiting is given back and passed over.
    system->send(fake_v4l2::jpeg_of(plain(HD, colours[0])));
    // The middle buffer is empty and the newest is green. Failing at the first bad buffer, or
    // stopping at the blue one, would miss the frame that counts.
    system->send(Frame{good_jpeg(), 0});
    system->send(fake_v4l2::jpeg_of(plain(HD, colours[1])));
    ASSERT_TRUE(source->read(frame));
    EXPECT_GT(cv::mean(frame)[1], 180);
    EXPECT_EQ(system->seen().bad_calls, 0);
}

// ---- Waiting ----

TEST(V4l2Source, WaitsABoundedTimeAndRetriesInterruptedCalls) {
    auto system = one_camera();
    scanner::V4l2SourceOptions options;
    // Short and unlike the default, so the limits below show that the option reaches poll.
    options.read_timeout_ms = 300;
    auto source = open_source(system, CAMERA, options);
    set_as_the_scanner_does(*source);
    cv::Mat frame;
    EXPECT_FALSE(source->read(frame)) << "no frame came";
    EXPECT_TRUE(source->is_opened());
    auto timeouts = system->seen().poll_timeouts;
    // A read that times out waits once and gives up; it does not go on polling until a frame
    // comes.
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_GT(timeouts[0], 0);
    EXPECT_LE(timeouts[0], 300);
    // Signals land in poll and in the calls that follow: each is made again.
    system->interrupt(2, 3);
    system->send(good_jpeg());
    ASSERT_TRUE(source->read(frame));
    expect_like_the_card(frame, HD, 4.0);
    timeouts = system->seen().poll_timeouts;
    // One wait from the read that timed out, two that were interrupted and the one that found the
    // frame.
    ASSERT_EQ(timeouts.size(), 4u);
    EXPECT_LE(timeouts[1], 300);
    // Each new wait gets only the time that is left, so a stream of signals cannot stretch a read
    // past its limit. Equal values are allowed because less than a millisecond may have passed.
    for (std::size_t i = 2; i < timeouts.size(); ++i) {
        EXPECT_GE(timeouts[i], 0);
        EXPECT_LE(timeouts[i], timeouts[i - 1]) << "an interrupted wait started over";
    }
    EXPECT_EQ(system->seen().bad_calls, 0);
    EXPECT_TRUE(source->is_opened());
}

TEST(V4l2Source, TheDefaultWaitIsTheConfiguredOne) {
    auto system = one_camera();
    auto source = open_source(system);
    set_as_the_scanner_does(*source);
    cv::Mat frame;
    EXPECT_FALSE(source->read(frame));
    const auto timeouts = system->seen().poll_timeouts;
    ASSERT_EQ(timeouts.size(), 1u);
    // Some time passes between setting the limit and the call to poll, so up to 50 ms less than
    // the configured value is accepted, but never more.
    EXPECT_GT(timeouts[0], config::CAMERA_READ_TIMEOUT_MS - 50);
    EXPECT_LE(timeouts[0], config::CAMERA_READ_TIMEOUT_MS);
}

// ---- An unplugged camera; release ----

struct UnplugCase {
    const char* name;
    void (*unplug)(fake_v4l2::System& system);
};

// These errors end the source, unlike a bad frame: the failing read itself stops, unmaps and
// closes, and is_opened turns false. The last case has poll reporting an error with nothing to
// dequeue; taking that for "no frame yet" would leave a dead camera open for good.
TEST(V4l2Source, AnUnpluggedCameraEndsTheStream) {
    const UnplugCase cases[] = {
        {"poll reports the error", [](fake_v4l2::System& s) { s.unplug(CAMERA); }},
        {"the dequeue fails with ENODEV",
         [](fake_v4l2::System& s) { s.fail_next_dequeue(ENODEV); }},
        {"the dequeue fails with EIO", [](fake_v4l2::System& s) { s.fail_next_dequeue(EIO); }},
        {"poll reports an error and nothing is ready",
         [](fake_v4l2::System& s) { s.end_stream_silently(); }},
    };
    for (const UnplugCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto system = one_camera();
        auto source = streaming_source(system);
        system->send(good_jpeg());
        cv::Mat frame;
        // A good frame first, so the failure below can only come from the unplugging. It also
        // leaves `frame` filled, and the failed read has to empty it so that an old image is not
        // taken for a new one.
        ASSERT_TRUE(source->read(frame));
        c.unplug(*system);
        const std::size_t polls = system->seen().poll_timeouts.size();
        EXPECT_FALSE(source->read(frame));
        // An error from poll comes back at once, so trying again would spin without waiting.
        EXPECT_EQ(system->seen().poll_timeouts.size(), polls + 1) << "polled on after the end";
        EXPECT_TRUE(frame.empty());
        EXPECT_FALSE(source->is_opened()) << "the capture loop would not reopen it";
        auto seen = system->seen();
        EXPECT_EQ(seen.closes, 1);
        EXPECT_EQ(seen.unmaps, seen.maps) << "buffers left mapped";
        EXPECT_EQ(system->open_descriptors(), 0);
        EXPECT_FALSE(source->read(frame));
        EXPECT_FALSE(source->set(cv::CAP_PROP_FRAME_WIDTH, 1280));
        // The source has already closed itself, so neither this call nor the destructor may close
        // again: by then the same descriptor number could belong to something else in the process.
        source->release();
        source.reset();
        EXPECT_EQ(system->seen().closes, 1) << "closed twice";
        EXPECT_EQ(system->seen().bad_calls, 0);
    }
}

TEST(V4l2Source, ReleaseStopsStreamingAndCanBeCalledAgain) {
    auto system = one_camera();
    auto source = streaming_source(system);
    system->send(good_jpeg());
    cv::Mat frame;
    ASSERT_TRUE(source->read(frame));
    source->release();
    auto seen = system->seen();
    EXPECT_FALSE(source->is_opened());
    EXPECT_EQ(seen.streamoffs, 1);
    EXPECT_FALSE(seen.streaming);
    EXPECT_EQ(seen.unmaps, seen.maps);
    // Unmapping alone does not free them: the driver also has to be asked for 0 buffers.
    EXPECT_EQ(seen.buffers, 0) << "the driver's buffers were not freed";
    EXPECT_EQ(seen.closes, 1);
    // The second release, the read and the destructor all find nothing left to do, so the counters
    // below must not move.
    source->release();
    EXPECT_FALSE(source->read(frame));
    source.reset();
    seen = system->seen();
    EXPECT_EQ(seen.closes, 1);
    EXPECT_EQ(seen.streamoffs, 1);
    EXPECT_EQ(seen.bad_calls, 0);
    // A source dropped while streaming releases itself.
    auto streaming = open_source(system);
    // The same node is opened a second time, so its counters carry on: 2 closes in all, one for
    // each source.
    start_streaming(*streaming);
    streaming.reset();
    seen = system->seen();
    EXPECT_EQ(seen.closes, 2);
    EXPECT_EQ(seen.unmaps, seen.maps);
    EXPECT_EQ(system->open_descriptors(), 0);
}

// ---- The capture loop on it ----

TEST(V4l2Source, TheCaptureLoopShowsItsFramesAndReopensARepluggedCamera) {
    auto system = one_camera();
    std::mutex m;
    std::condition_variable changed;
    std::vector<cv::Mat> previews;
    scanner::CameraScannerOptions options;
    // Called again for each reopening. The fake is captured by value, so it lives as long as the
    // options do, and a read limit of 20 ms lets the loop come round quickly.
    options.open_source = [system](int index) {
        scanner::V4l2SourceOptions quick;
        quick.read_timeout_ms = 20;
        return std::make_unique<V4l2Source>(scanner::v4l2_device_path(index), system, quick);
    };
    // The loop's pauses move a driven clock (the preview's rate follows it) and are cut
    // short; the fake's waits take no time either.
    auto now = std::make_shared<std::atomic<double>>(1000.0);
    options.clock = [now] { return now->load(); };
    options.sleep = [now](double ms) {
        *now = now->load() + ms;
        // A short real pause lets the test's thread run while the loop waits for a camera.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // Declared after the mutex, the condition and the previews its callback uses, so it is
    // destroyed before them, also when an ASSERT leaves the test early.
    scanner::CameraScanner camera(
        [&](cv::Mat frame, scanner::PresenceResult) {
            {
                const std::lock_guard lock(m);
                previews.push_back(std::move(frame));
            }
            // Notified after the lock is let go, so the woken test does not run straight into a
            // held mutex.
            changed.notify_all();
        },
        nullptr, 0, options);
    // Guards against a hang; nothing is timed.
    auto wait_for = [&](const auto& done) {
        std::unique_lock lock(m);
        return changed.wait_for(lock, std::chrono::seconds(30), done);
    };
    auto wait_until = [&](const auto& done) {
        // The fake's state has no condition variable to wait on, so it is looked at about once a
        // millisecond, for some 30 seconds at most. The last look decides the answer.
        for (int i = 0; i < 30000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    camera.start();
    // The loop runs on its own thread, so a frame may be sent only once its stream has started.
    ASSERT_TRUE(wait_until([&] { return system->seen().streaming; }));
    system->send(fake_v4l2::without_huffman_tables(good_jpeg()));
    ASSERT_TRUE(wait_for([&] { return !previews.empty(); }));
    {
        // The loop may still be adding previews, and a growing vector moves its elements.
        const std::lock_guard lock(m);
        expect_like_the_card(previews.front(), HD, 4.0);
    }
    const auto first = system->seen();
    EXPECT_EQ(first.asked.at(0).pixelformat, MJPEG);
    EXPECT_EQ(first.asked.at(0).width, 1280u);
    EXPECT_EQ(first.asked.at(0).height, 720u);
    EXPECT_EQ(first.opens, 1);

    system->unplug(CAMERA);
    // Waiting for the close before plugging in again makes sure that the stream seen next is a new
    // one and not the old one still running.
    ASSERT_TRUE(wait_until([&] { return system->open_descriptors() == 0; }));
    system->replug(CAMERA);
    ASSERT_TRUE(wait_until([&] { return system->seen().streaming; }));
    // Counted under the lock and before the next frame is sent, so one preview more can only come
    // from the reopened camera.
    const std::size_t before = [&] {
        const std::lock_guard lock(m);
        return previews.size();
    }();
    system->send(good_jpeg());
    ASSERT_TRUE(wait_for([&] { return previews.size() > before; }));
    camera.stop();
    // Read after stop, when the loop no longer opens or closes anything: one open and one close
    // for each of the two streams.
    const auto seen = system->seen();
    EXPECT_EQ(seen.opens, 2);
    EXPECT_EQ(seen.closes, 2);
    EXPECT_EQ(seen.bad_calls, 0);
    EXPECT_EQ(system->open_descriptors(), 0);
}

}  // namespace
