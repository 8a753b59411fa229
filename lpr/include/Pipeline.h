// The library's entry point: a frame in, recognised plates out.
#ifndef PR_PIPELINE_H
#define PR_PIPELINE_H

#include "CNNRecognizer.h"
#include "CharacterTable.h"
#include "FineMapping.h"
#include "PlateDetection.h"
#include "PipelineNumbers.h"
#include "PlateInfo.h"
#include "PlateSegmentation.h"
#include "Recognizer.h"
#include "SegmentationFreeRecognizer.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace pr {

const int SEGMENTATION_FREE_METHOD = 0;
const int SEGMENTATION_BASED_METHOD = 1;

// Left margin of the segmentation-free trim.
const int HorizontalPadding = FREE_TRIM_LEFT;

// Larger frames are refused. Detection's working memory grows with the pixel
// count, about 26 bytes a pixel (0.9 GB for an 8K camera's 33 megapixels,
// 2.6 GB for 100): this bounds it near 5 GB. A program that decodes files it
// did not make should refuse much smaller images before decoding them.
const double MAX_FRAME_PIXELS = 200e6;

class PipelinePR {
public:
    GeneralRecognizer* generalRecognizer = nullptr;
    PlateDetection* plateDetection = nullptr;
    PlateSegmentation* plateSegmentation = nullptr;
    FineMapping* fineMapping = nullptr;
    SegmentationFreeRecognizer* segmentationFreeRecognizer = nullptr;
    std::vector<std::string> plateRes;

    // Loads the five stages; throws cv::Exception naming the file that failed.
    PipelinePR(std::string detector_filename, std::string finemapping_prototxt, std::string finemapping_caffemodel,
               std::string segmentation_prototxt, std::string segmentation_caffemodel,
               std::string charRecognization_proto, std::string charRecognization_caffemodel,
               std::string segmentationfree_proto, std::string segmentationfree_caffemodel);
    // Loads the five stages from the files of ModelFolder.h in modelFolder.
    explicit PipelinePR(const std::string& modelFolder);
    ~PipelinePR();
    PipelinePR(const PipelinePR&) = delete;
    PipelinePR& operator=(const PipelinePR&) = delete;

    // One record per detected candidate, in detection order. A frame of more
    // than MAX_FRAME_PIXELS is refused with an error before any stage runs.
    std::vector<PlateInfo> RunPiplineAsImage(cv::Mat plateImage, int method);

    // Reads an image that is already a plate crop: no detection and no trim,
    // only the resize to 140 x 36 and the chosen method's reading. The
    // record's rectangle is the whole image. The same pixel limit applies.
    PlateInfo RecognizePlateImage(cv::Mat plateImage, int method);

private:
    // The method's reading of a trimmed plate: resize, store, recognise.
    void readTrimmedPlate(PlateInfo& plateinfo, cv::Mat trimmed, int method);
};

}  // namespace pr

// Non-maximum suppression: the survivors of srcRects, lowest-reaching first.
// No program calls it.
void nms(const std::vector<cv::Rect>& srcRects, std::vector<cv::Rect>& resRects, float thresh);

#endif
