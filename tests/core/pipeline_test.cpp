/*
 * Builds the plate pipeline from tiny fixture models and checks what it does from outside. A frame
 * with no plate gives no results, and a red-blue crop reads as a two-character plate. Construction
 * errors must name the failing model file, whether it is given directly or through a model folder,
 * and frames above the pixel limit are refused without harming later calls. The file also tests
 * the non-maximum suppression helper. ModelPaths and ModelFolder each supply a full set of fixture
 * files, which single tests break one at a time, and ZeroFrame gives an oversized frame without
 * committing memory.
 */
#include "ModelFolder.h"
#include "Pipeline.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace {

// The default member values make every instance a complete, working set, so a test overwrites one
// field to break just that file.
struct ModelPaths {
    std::string cascade = fixture("cascade_never.xml");
    std::string trimProto = fixture("trimmer_fixed.prototxt");
    std::string trimWeights = fixture("trimmer_fixed.caffemodel");
    std::string segProto = fixture("segmentation.prototxt");
    std::string segWeights = fixture("segmentation.caffemodel");
    std::string charProto = fixture("characters.prototxt");
    std::string charWeights = fixture("characters.caffemodel");
    std::string seqProto = fixture("sequence_colors.prototxt");
    std::string seqWeights = fixture("sequence_colors.caffemodel");

    // Returns a raw owning pointer so callers can wrap it in unique_ptr inside a try block; if the
    // constructor throws, new releases the memory itself.
    pr::PipelinePR* build() const
    {
        return new pr::PipelinePR(cascade, trimProto, trimWeights, segProto, segWeights, charProto, charWeights,
                                  seqProto, seqWeights);
    }
};

}  // namespace

TEST(Pipeline, AFrameWithoutPlatesYieldsNothing)
{
    std::unique_ptr<pr::PipelinePR> pipeline(ModelPaths().build());
    // A uniform grey frame gives the cascade nothing to find, so every method, including the
    // unnamed value 2, must return an empty list.
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
    for (int method : {pr::SEGMENTATION_FREE_METHOD, pr::SEGMENTATION_BASED_METHOD, 2})
        EXPECT_TRUE(pipeline->RunPiplineAsImage(frame, method).empty()) << "method " << method;
}

TEST(Pipeline, ReadsAPlateCropAt140By36)
{
    std::unique_ptr<pr::PipelinePR> pipeline(ModelPaths().build());
    // The crop is 94 by 24 but the stored plate image is 140 by 36, so the recognizer resizes
    // before reading, while the rectangle stays the crop's own full extent.
    cv::Mat crop(24, 94, CV_8UC3);
    crop.colRange(0, 47).setTo(cv::Scalar(0, 0, 255));
    crop.colRange(47, 94).setTo(cv::Scalar(255, 0, 0));

    pr::PlateInfo plate = pipeline->RecognizePlateImage(crop, pr::SEGMENTATION_FREE_METHOD);
    EXPECT_EQ(plate.getPlateName(), "京0");
    EXPECT_GT(plate.confidence, 0.85f);
    // The small tolerance allows a confidence above 1 only by float rounding.
    EXPECT_LE(plate.confidence, 1.f + 1e-4f);
    EXPECT_EQ(plate.getPlateImage().size(), cv::Size(140, 36));
    EXPECT_EQ(plate.getPlateRect(), cv::Rect(0, 0, 94, 24));

    // A method value other than the two named ones returns the crop unread, with an empty name and
    // zero confidence.
    pr::PlateInfo untouched = pipeline->RecognizePlateImage(crop, 2);
    EXPECT_EQ(untouched.getPlateName(), "");
    EXPECT_EQ(untouched.confidence, 0.f);
}

TEST(Pipeline, ConstructionNamesTheModelFileThatFails)
{
    // Pointers to members let one loop break each of the nine paths in turn, on a fresh ModelPaths
    // that is otherwise complete.
    const std::vector<std::string ModelPaths::*> fields = {
        &ModelPaths::cascade,   &ModelPaths::trimProto, &ModelPaths::trimWeights,
        &ModelPaths::segProto,  &ModelPaths::segWeights, &ModelPaths::charProto,
        &ModelPaths::charWeights, &ModelPaths::seqProto, &ModelPaths::seqWeights};
    for (auto field : fields) {
        ModelPaths paths;
        paths.*field = "/nonexistent/model-file";
        try {
            std::unique_ptr<pr::PipelinePR> pipeline(paths.build());
            ADD_FAILURE() << "built with a missing file";
        } catch (const cv::Exception& e) {
            // The check is on the message text, so whichever loader fails must put the offending
            // path into the exception.
            EXPECT_NE(e.err.find("/nonexistent/model-file"), std::string::npos) << e.err;
        }
    }
    // A description that is not a network at all.
    ModelPaths garbage;
    // This file exists but is not a network description, so the loader must fail while parsing and
    // still name the file.
    garbage.seqProto = fixture("cascade_never.xml");
    try {
        std::unique_ptr<pr::PipelinePR> pipeline(garbage.build());
        ADD_FAILURE() << "built with a broken description";
    } catch (const cv::Exception& e) {
        EXPECT_NE(e.err.find("cascade_never.xml"), std::string::npos) << e.err;
    }
}

namespace {

// A model folder laid out as the programs load it, with the fixture models.
struct ModelFolder {
    // Each pair maps a file name that the folder loader expects (the pr:: constants) to the
    // fixture copied under that name.
    const std::vector<std::pair<const char*, const char*>> files = {
        {pr::DETECTOR_FILE, "cascade_never.xml"},
        {pr::TRIMMER_PROTOTXT, "trimmer_fixed.prototxt"},
        {pr::TRIMMER_CAFFEMODEL, "trimmer_fixed.caffemodel"},
        {pr::SEGMENTER_PROTOTXT, "segmentation.prototxt"},
        {pr::SEGMENTER_CAFFEMODEL, "segmentation.caffemodel"},
        {pr::CHARACTER_PROTOTXT, "characters.prototxt"},
        {pr::CHARACTER_CAFFEMODEL, "characters.caffemodel"},
        {pr::SEQUENCE_PROTOTXT, "sequence_colors.prototxt"},
        {pr::SEQUENCE_CAFFEMODEL, "sequence_colors.caffemodel"},
    };
    std::string path;

    ModelFolder()
    {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the path is built first and
        // passed as writable data.
        path = (std::filesystem::temp_directory_path() / "lpr_model_folder_XXXXXX").string();
        if (!mkdtemp(path.data()))
            throw std::runtime_error("cannot create a temporary directory");
        for (const auto& file : files)
            std::filesystem::copy_file(fixture(file.second), path + "/" + file.first);
    }
    // Removing the whole directory means repeated runs never see copies left by earlier ones.
    ~ModelFolder() { std::filesystem::remove_all(path); }
};

cv::Mat redBluePlate()
{
    cv::Mat crop(24, 94, CV_8UC3);
    crop.colRange(0, 47).setTo(cv::Scalar(0, 0, 255));
    crop.colRange(47, 94).setTo(cv::Scalar(255, 0, 0));
    return crop;
}

}  // namespace

TEST(Pipeline, BuiltFromAModelFolderNamingAMissingFile)
{
    ModelFolder folder;
    EXPECT_EQ(pr::PipelinePR(folder.path).RecognizePlateImage(redBluePlate(), pr::SEGMENTATION_FREE_METHOD)
                  .getPlateName(),
              "京0");
    for (const auto& file : folder.files) {
        const std::string path = folder.path + "/" + file.first;
        // Each file is moved aside and then restored after the check, so exactly one file is
        // missing in every pass and the next pass sees a full folder again.
        std::filesystem::rename(path, path + ".away");
        try {
            pr::PipelinePR pipeline(folder.path);
            ADD_FAILURE() << "built without " << file.first;
        } catch (const cv::Exception& e) {
            // The full path, folder included, must appear in the message, not just the file name.
            EXPECT_NE(e.err.find(path), std::string::npos) << e.err;
        }
        std::filesystem::rename(path + ".away", path);
    }
}

namespace {

// A frame of the given size whose pixels take no memory: every page is the
// system's shared page of zeros, and none is touched while the limit holds.
class ZeroFrame {
public:
    // The product is widened to size_t before multiplying, because rows × cols × 3 for a frame
    // past the limit can exceed int.
    ZeroFrame(int rows, int cols) : bytes(static_cast<size_t>(rows) * cols * 3)
    {
        // MAP_NORESERVE stops the kernel from reserving swap for the whole size, so a mapping far
        // larger than free memory still succeeds.
        void* pixels = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (pixels == MAP_FAILED)
            throw std::runtime_error("cannot map a frame of " + std::to_string(bytes) + " bytes");
        frame = cv::Mat(rows, cols, CV_8UC3, pixels);
    }
    // The Mat header does not own the mapping, so the destructor unmaps it; copying is deleted so
    // that the unmap happens only once.
    ~ZeroFrame() { munmap(frame.data, bytes); }
    ZeroFrame(const ZeroFrame&) = delete;
    ZeroFrame& operator=(const ZeroFrame&) = delete;

    const size_t bytes;
    cv::Mat frame;
};

}  // namespace

TEST(Pipeline, RefusesOversizedImagesAndStaysUsable)
{
    std::unique_ptr<pr::PipelinePR> pipeline(ModelPaths().build());
    // Adding one after truncating the square root makes side × side surely larger than
    // MAX_FRAME_PIXELS.
    const int side = static_cast<int>(std::sqrt(pr::MAX_FRAME_PIXELS)) + 1;
    const ZeroFrame oversized(side, side);
    const cv::Mat normal(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
    // Two rounds show that a refusal leaves no state behind: the refusal repeats, and normal
    // frames and crops still read in between.
    for (int round = 0; round < 2; round++) {
        try {
            pipeline->RunPiplineAsImage(oversized.frame, pr::SEGMENTATION_FREE_METHOD);
            ADD_FAILURE() << "read a " << side << " x " << side << " frame";
        } catch (const cv::Exception& e) {
            // The message must report the rejected size in the form "N x N".
            EXPECT_NE(e.err.find(std::to_string(side) + " x " + std::to_string(side)), std::string::npos) << e.err;
        }
        EXPECT_THROW(pipeline->RecognizePlateImage(oversized.frame, pr::SEGMENTATION_FREE_METHOD), cv::Exception);
        EXPECT_TRUE(pipeline->RunPiplineAsImage(normal, pr::SEGMENTATION_FREE_METHOD).empty());
        EXPECT_EQ(pipeline->RecognizePlateImage(redBluePlate(), pr::SEGMENTATION_FREE_METHOD).getPlateName(), "京0");
    }
}

TEST(Pipeline, ReadsAnEightKFrame)
{
    // An 8K camera's frame: 7680 x 4320, 33 megapixels.
    std::unique_ptr<pr::PipelinePR> pipeline(ModelPaths().build());
    // 7680 × 4320 is about 33 million pixels, and both calls on it must be accepted, not refused.
    cv::Mat frame(4320, 7680, CV_8UC3, cv::Scalar(90, 90, 90));
    EXPECT_TRUE(pipeline->RunPiplineAsImage(frame, pr::SEGMENTATION_FREE_METHOD).empty());
    // Read whole as a plate: the left half red, the right half blue.
    frame.colRange(0, 3840).setTo(cv::Scalar(0, 0, 255));
    frame.colRange(3840, 7680).setTo(cv::Scalar(255, 0, 0));
    // The whole frame is read as one plate crop, which the recognizer scales down to its input
    // size before reading "京0".
    EXPECT_EQ(pipeline->RecognizePlateImage(frame, pr::SEGMENTATION_FREE_METHOD).getPlateName(), "京0");
}

TEST(Nms, KeepsTheLowestReachingOfOverlappingBoxes)
{
    struct Case {
        const char* what;
        std::vector<cv::Rect> boxes;
        float thresh;
        std::vector<cv::Rect> kept;
    };
    // In the first pair the intersection is 9 × 9 = 81 and the union is 100 + 100 − 81 = 119,
    // about 0.68. That is above 0.5, so one box goes, but under 0.7, so both stay. Kept boxes come
    // out by bottom edge, largest first: bottoms 15, 10 and 10 give (40,5) first, then the tie, in
    // which index 1 comes before index 0.
    const std::vector<Case> cases = {
        {"empty", {}, 0.5f, {}},
        {"81/119 overlap above the threshold", {{0, 0, 10, 10}, {1, 1, 10, 10}}, 0.5f, {{1, 1, 10, 10}}},
        {"the same pair under a higher threshold", {{0, 0, 10, 10}, {1, 1, 10, 10}}, 0.7f,
         {{1, 1, 10, 10}, {0, 0, 10, 10}}},
        {"apart: by bottom edge, later index first on ties",
         {{0, 0, 5, 10}, {20, 0, 5, 10}, {40, 5, 5, 10}},
         0.3f,
         {{40, 5, 5, 10}, {20, 0, 5, 10}, {0, 0, 5, 10}}},
    };
    for (const auto& c : cases) {
        // The output is pre-filled so the test shows that nms clears it rather than appending to
        // it.
        std::vector<cv::Rect> kept = {{9, 9, 9, 9}};  // cleared first
        nms(c.boxes, kept, c.thresh);
        EXPECT_EQ(kept, c.kept) << c.what;
    }
}
