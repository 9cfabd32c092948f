// The capture module: loaded from its file when a camera is first opened, never at start,
// a camera index without a device yields a camera that did not open, and so does a module
// that is missing, broken or not one.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/core.hpp>

#include "common/temp_data_dir.h"
#include "scanner/frame_source.h"

namespace fs = std::filesystem;

namespace {

bool mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(name) != std::string::npos) return true;
    }
    return false;
}

// No machine has a camera at this index, so the module's capture reports itself closed.
constexpr int NO_CAMERA = 63;

TEST(CaptureModule, IsLoadedOnlyWhenACameraIsOpenedAndBringsNoMediaLibraries) {
    if (!fs::exists("/proc/self/maps")) GTEST_SKIP() << "no /proc here";
    const std::string module = fs::path(STATION_TEST_CAPTURE_MODULE).filename().string();
    ASSERT_FALSE(mapped(module)) << "the module is loaded before any camera is opened";
    auto source = scanner::open_module_capture(STATION_TEST_CAPTURE_MODULE, NO_CAMERA);
    ASSERT_TRUE(source);
    EXPECT_TRUE(mapped(module)) << "the module was not loaded";
    // The module reads the camera itself: OpenCV's capture, its image files and the
    // media libraries they bring stay out of the process.
    for (const char* library :
         {"libopencv_videoio", "libopencv_imgcodecs", "libavcodec", "libgstreamer", "libgphoto2"}) {
        EXPECT_FALSE(mapped(library)) << library;
    }
    EXPECT_FALSE(source->is_opened());
    EXPECT_FALSE(source->set(0, 1.0));
    cv::Mat frame;
    EXPECT_FALSE(source->read(frame));
    EXPECT_TRUE(frame.empty());
    source->release();
    source->release();
    // Loaded once: a second camera comes from the same module.
    EXPECT_FALSE(scanner::open_module_capture(STATION_TEST_CAPTURE_MODULE, NO_CAMERA)->is_opened());
}

TEST(CaptureModule, AModuleThatCannotServeGivesACameraThatDidNotOpen) {
    const fs::path dir = testing_support::make_temp_dir("capture-module");
    const fs::path not_a_module = dir / "quira-asistencia-capture.so";
    std::ofstream(not_a_module) << "not a shared object\n";
    // A real shared object without the module's functions.
    const fs::path foreign = STATION_TEST_FOREIGN_MODULE;
    for (const fs::path& module : {dir / "missing.so", not_a_module, foreign}) {
        SCOPED_TRACE(module.string());
        std::unique_ptr<scanner::FrameSource> source;
        ASSERT_NO_THROW(source = scanner::open_module_capture(module, 0));
        ASSERT_TRUE(source);
        EXPECT_FALSE(source->is_opened());
        cv::Mat frame;
        EXPECT_FALSE(source->read(frame));
        EXPECT_FALSE(source->set(0, 1.0));
        source->release();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(CaptureModule, TheStationLooksForTheModuleBesideItsExecutable) {
    const fs::path path = scanner::capture_module_path();
    EXPECT_EQ(path.parent_path(), fs::canonical("/proc/self/exe").parent_path());
    EXPECT_EQ(path.filename(), fs::path(STATION_TEST_CAPTURE_MODULE).filename());
}

}  // namespace
