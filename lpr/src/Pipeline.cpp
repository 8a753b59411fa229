/*
 * Runs the plate-reading pipeline. A cascade finds rough plate boxes, a trimming network cuts each
 * to its left and right edges, and the crop, resized to the plate size, is read either by
 * segmenting it into characters and classifying each, or by one sequence network. The pipeline
 * owns its five stages, built together at construction and deleted by the destructor. nms, outside
 * the namespace, thins overlapping rectangles.
 */
#include "Pipeline.h"

#include "ModelFolder.h"

#include <opencv2/imgproc.hpp>

#include <map>
#include <memory>

namespace pr {

namespace {

const cv::Size PLATE_SIZE(PLATE_WIDTH, PLATE_HEIGHT);
const int SEGMENTATION_RIGHT_BORDER = 20;    // columns the based method appends after segmentation

std::string inFolder(const std::string& folder, const char* name)
{
    return folder + "/" + name;
}

// Both entry points call this before any stage sees the frame. The limit is on the pixel count, so
// channels do not count toward it.
void refuseOversized(const cv::Mat& image)
{
    if (static_cast<double>(image.total()) > MAX_FRAME_PIXELS)
        CV_Error(cv::Error::StsOutOfRange, "the image is " + std::to_string(image.cols) + " x " +
                                               std::to_string(image.rows) + " pixels, more than the " +
                                               std::to_string(static_cast<long>(MAX_FRAME_PIXELS)) + " read");
}

}  // namespace

// Each stage is held by a unique pointer until all five exist, so a throw from any later stage
// releases the ones already built. The raw members are set only after that.
PipelinePR::PipelinePR(std::string detector_filename, std::string finemapping_prototxt,
                       std::string finemapping_caffemodel, std::string segmentation_prototxt,
                       std::string segmentation_caffemodel, std::string charRecognization_proto,
                       std::string charRecognization_caffemodel, std::string segmentationfree_proto,
                       std::string segmentationfree_caffemodel)
{
    // Stages already made are released if a later one fails to load.
    std::unique_ptr<PlateDetection> detection(new PlateDetection(detector_filename));
    std::unique_ptr<FineMapping> mapping(new FineMapping(finemapping_prototxt, finemapping_caffemodel));
    std::unique_ptr<PlateSegmentation> segmentation(
        new PlateSegmentation(segmentation_prototxt, segmentation_caffemodel));
    std::unique_ptr<GeneralRecognizer> recognizer(
        new CNNRecognizer(charRecognization_proto, charRecognization_caffemodel));
    std::unique_ptr<SegmentationFreeRecognizer> freeRecognizer(
        new SegmentationFreeRecognizer(segmentationfree_proto, segmentationfree_caffemodel));

    plateDetection = detection.release();
    fineMapping = mapping.release();
    plateSegmentation = segmentation.release();
    generalRecognizer = recognizer.release();
    segmentationFreeRecognizer = freeRecognizer.release();
}

PipelinePR::PipelinePR(const std::string& modelFolder)
    : PipelinePR(inFolder(modelFolder, DETECTOR_FILE), inFolder(modelFolder, TRIMMER_PROTOTXT),
                 inFolder(modelFolder, TRIMMER_CAFFEMODEL), inFolder(modelFolder, SEGMENTER_PROTOTXT),
                 inFolder(modelFolder, SEGMENTER_CAFFEMODEL), inFolder(modelFolder, CHARACTER_PROTOTXT),
                 inFolder(modelFolder, CHARACTER_CAFFEMODEL), inFolder(modelFolder, SEQUENCE_PROTOTXT),
                 inFolder(modelFolder, SEQUENCE_CAFFEMODEL))
{
}

PipelinePR::~PipelinePR()
{
    delete plateDetection;
    delete fineMapping;
    delete plateSegmentation;
    delete generalRecognizer;
    delete segmentationFreeRecognizer;
}

// The trimmed crop is resized to PLATE_SIZE and stored as the record's image, then read. The
// segmentation-based method segments with stride 1, extracts the character images, stores a copy
// widened by 20 replicated right columns for recognition, then decodes with CH_PLATE_CODE. The
// segmentation-free method writes the sequence network's text and confidence into the record. Any
// other method leaves only the resized image.
void PipelinePR::readTrimmedPlate(PlateInfo& plateinfo, cv::Mat trimmed, int method)
{
    cv::Mat image_finemapping;
    cv::resize(trimmed, image_finemapping, PLATE_SIZE, 0, 0, cv::INTER_LINEAR);
    plateinfo.setPlateImage(image_finemapping);

    if (method == SEGMENTATION_BASED_METHOD) {
        std::vector<cv::Rect> rects;
        plateSegmentation->segmentPlatePipline(plateinfo, 1, rects);
        plateSegmentation->ExtractRegions(plateinfo, rects);
        // Rectangles and character images were taken from the unwidened image; only the image
        // stored for recognition gets the extra columns.
        cv::copyMakeBorder(image_finemapping, image_finemapping, 0, 0, 0, SEGMENTATION_RIGHT_BORDER,
                           cv::BORDER_REPLICATE);
        plateinfo.setPlateImage(image_finemapping);
        generalRecognizer->SegmentBasedSequenceRecognition(plateinfo);
        plateinfo.decodePlateNormal(CH_PLATE_CODE);
    } else if (method == SEGMENTATION_FREE_METHOD) {
        std::pair<std::string, float> res =
            segmentationFreeRecognizer->SegmentationFreeForSinglePlate(plateinfo.getPlateImage(), CH_PLATE_CODE);
        plateinfo.confidence = res.second;
        plateinfo.setPlateName(res.first);
    }
}

// Each rough detection is copied, trimmed with its method's padding pair and read. A method other
// than the two known ones still returns one record per detection, holding the untrimmed crop.
std::vector<PlateInfo> PipelinePR::RunPiplineAsImage(cv::Mat plateImage, int method)
{
    refuseOversized(plateImage);
    std::vector<PlateInfo> results;
    std::vector<PlateInfo> plates;
    plateDetection->plateDetectionRough(plateImage, plates, DETECTION_MIN_WIDTH, DETECTION_MAX_WIDTH);

    for (const PlateInfo& candidate : plates) {
        PlateInfo plateinfo = candidate;
        cv::Mat image_finemapping = plateinfo.getPlateImage();
        if (method == SEGMENTATION_BASED_METHOD)
            readTrimmedPlate(plateinfo,
                             fineMapping->FineMappingHorizon(image_finemapping, BASED_TRIM_LEFT, BASED_TRIM_RIGHT),
                             method);
        else if (method == SEGMENTATION_FREE_METHOD)
            readTrimmedPlate(plateinfo,
                             fineMapping->FineMappingHorizon(image_finemapping, HorizontalPadding, FREE_TRIM_RIGHT),
                             method);
        results.push_back(plateinfo);
    }
    return results;
}

// The whole frame is treated as an already-cut plate: there is no detection or trimming, and the
// record's box is the full frame.
PlateInfo PipelinePR::RecognizePlateImage(cv::Mat plateImage, int method)
{
    refuseOversized(plateImage);
    PlateInfo plateinfo(plateImage, cv::Rect(0, 0, plateImage.cols, plateImage.rows));
    if (method == SEGMENTATION_BASED_METHOD || method == SEGMENTATION_FREE_METHOD)
        readTrimmedPlate(plateinfo, plateImage, method);
    return plateinfo;
}

}  // namespace pr

void nms(const std::vector<cv::Rect>& srcRects, std::vector<cv::Rect>& resRects, float thresh)
{
    resRects.clear();
    if (srcRects.empty())
        return;

    // Keyed by bottom edge; equal keys keep insertion order.
    std::multimap<int, size_t> idxs;
    for (size_t i = 0; i < srcRects.size(); i++)
        idxs.insert(std::make_pair(srcRects[i].br().y, i));

    while (!idxs.empty()) {
        auto lastElem = std::prev(idxs.end());
        const cv::Rect& rect1 = srcRects[lastElem->second];
        resRects.push_back(rect1);
        idxs.erase(lastElem);

        for (auto pos = idxs.begin(); pos != idxs.end();) {
            const cv::Rect& rect2 = srcRects[pos->second];
            float intArea = static_cast<float>((rect1 & rect2).area());
            float unionArea = static_cast<float>(rect1.area() + rect2.area()) - intArea;
            // Two empty rectangles give 0 / 0, NaN, which is never above thresh, so both survive.
            float overlap = intArea / unionArea;
            if (overlap > thresh)
                pos = idxs.erase(pos);
            else
                ++pos;
        }
    }
}
