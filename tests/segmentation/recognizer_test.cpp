// The per-character recogniser and the pipeline's segmentation-based branch.
#include "CNNRecognizer.h"
#include "Pipeline.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <string>

namespace {

const std::string FIXTURES = LPR_SEGMENTATION_FIXTURES;
const std::string SHARED_FIXTURES = LPR_FIXTURES;

// Answers score 0 = mean of the blob, 0 for the other 64 classes.
pr::CNNRecognizer meanRecognizer()
{
    return pr::CNNRecognizer(FIXTURES + "/char_mean.prototxt", FIXTURES + "/char_mean.caffemodel");
}

}  // namespace

TEST(CNNRecognizer, ScoresGreyAndColourCharactersAlike)
{
    auto rec = meanRecognizer();
    cv::Mat grey(30, 14, CV_8U, cv::Scalar(0));
    grey.colRange(0, 7).setTo(255);
    cv::Mat colour;
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
    const cv::Mat colourBefore = colour.clone();

    cv::Mat a = rec.recognizeCharacter(grey).clone();
    cv::Mat b = rec.recognizeCharacter(colour).clone();
    ASSERT_EQ(a.total(), 65u);
    EXPECT_EQ(a.type(), CV_32F);
    EXPECT_NEAR(a.ptr<float>()[0], 0.5f, 1e-5);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(colour, colourBefore, cv::NORM_INF), 0.0);   // the caller's image is untouched
}

TEST(CNNRecognizer, BadInputsAndModelsFailWithAMessage)
{
    auto rec = meanRecognizer();
    EXPECT_THROW(rec.recognizeCharacter(cv::Mat()), cv::Exception);
    // A network with fewer than 65 scores would be read past its end: it is
    // refused when loaded, naming its files.
    try {
        pr::CNNRecognizer small(FIXTURES + "/char_short.prototxt", FIXTURES + "/char_short.caffemodel");
        FAIL() << "a 10-score network was accepted";
    } catch (const cv::Exception& e) {
        EXPECT_NE(e.err.find("65"), std::string::npos) << e.err;
        EXPECT_NE(e.err.find("char_short.caffemodel"), std::string::npos) << e.err;
    }
    EXPECT_THROW(pr::CNNRecognizer("missing.prototxt", "missing.caffemodel"), cv::Exception);
}

TEST(SegmentBasedSequenceRecognition, OneEntryPerCharacterSmallOnesInvalid)
{
    std::unique_ptr<pr::GeneralRecognizer> rec(
        new pr::CNNRecognizer(FIXTURES + "/char_mean.prototxt", FIXTURES + "/char_mean.caffemodel"));
    pr::PlateInfo info(cv::Mat(36, 140, CV_8UC3, cv::Scalar::all(0)), cv::Rect(0, 0, 140, 36));
    struct Char {
        pr::CharType type;
        cv::Mat image;
    } chars[] = {
        {pr::CHINESE, cv::Mat(30, 14, CV_8U, cv::Scalar(255))},
        {pr::LETTER, cv::Mat(8, 5, CV_8U, cv::Scalar(255))},       // 40 pixels: unreadable
        {pr::LETTER_NUMS, cv::Mat(41, 1, CV_8U, cv::Scalar(0))},   // 41 pixels: read
        {pr::LETTER_NUMS, cv::Mat()},
        {pr::LETTER_NUMS, cv::Mat(20, 20, CV_8U, cv::Scalar(51))},
    };
    for (const Char& c : chars)
        info.appendPlateChar(std::make_pair(c.type, c.image));

    rec->SegmentBasedSequenceRecognition(info);
    ASSERT_EQ(info.plateCoding.size(), 5u);
    const pr::CharType types[] = {pr::CHINESE, pr::INVALID, pr::LETTER_NUMS, pr::INVALID, pr::LETTER_NUMS};
    const float score0[] = {1.0f, -1, 0.0f, -1, 0.2f};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(info.plateCoding[i].first, types[i]) << i;
        if (types[i] == pr::INVALID) {
            EXPECT_TRUE(info.plateCoding[i].second.empty()) << i;
        } else {
            // Each entry keeps its own scores although the network's output
            // buffer was overwritten by the later characters.
            EXPECT_NEAR(info.plateCoding[i].second.ptr<float>()[0], score0[i], 1e-5) << i;
        }
    }
    rec->SegmentBasedSequenceRecognition(info);
    EXPECT_EQ(info.plateCoding.size(), 10u);
}

TEST(SegmentationBasedPipeline, ReadsSevenCharactersAndBordersThePlate)
{
    pr::PipelinePR pipeline(SHARED_FIXTURES + "/cascade_never.xml", SHARED_FIXTURES + "/trimmer_fixed.prototxt",
                            SHARED_FIXTURES + "/trimmer_fixed.caffemodel", SHARED_FIXTURES + "/segmentation.prototxt",
                            SHARED_FIXTURES + "/segmentation.caffemodel", SHARED_FIXTURES + "/characters.prototxt",
                            SHARED_FIXTURES + "/characters.caffemodel",
                            SHARED_FIXTURES + "/sequence_colors.prototxt",
                            SHARED_FIXTURES + "/sequence_colors.caffemodel");
    // A blue plate with a white bar in every place a character may stand, so
    // that every strip finds a blob.
    cv::Mat plate(36, 140, CV_8UC3, cv::Scalar(160, 60, 10));
    for (int x = 3; x < 138; x += 6)
        cv::rectangle(plate, cv::Rect(x, 6, 3, 24), cv::Scalar(250, 250, 250), cv::FILLED);
    cv::Mat crop;
    cv::resize(plate, crop, cv::Size(94, 24), 0, 0, cv::INTER_AREA);

    pr::PlateInfo info = pipeline.RecognizePlateImage(crop, pr::SEGMENTATION_BASED_METHOD);
    cv::Mat image = info.getPlateImage();
    ASSERT_EQ(image.size(), cv::Size(160, 36));
    for (int x = 140; x < 160; x++)
        EXPECT_EQ(cv::norm(image.col(x), image.col(139), cv::NORM_INF), 0.0) << x;
    ASSERT_EQ(info.plateChars.size(), 7u);
    ASSERT_EQ(info.plateCoding.size(), 7u);
    // Uniform scores: the lowest index of each type's range.
    EXPECT_EQ(info.getPlateName(), "京A00000");
    EXPECT_NEAR(info.confidence, 1.0f / 65.0f, 1e-6);
}
