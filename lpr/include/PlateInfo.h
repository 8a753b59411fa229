// The record of one plate candidate as it travels through the pipeline.
#ifndef PR_PLATEINFO_H
#define PR_PLATEINFO_H

#include <opencv2/core.hpp>

#include <string>
#include <utility>
#include <vector>

namespace pr {

// What kind of character a segmented position is expected to hold.
typedef enum { CHINESE = 0, LETTER = 1, LETTER_NUMS = 2, INVALID = 3 } CharType;

// Colour class of a plate; carried in the record, read by nobody.
typedef enum { BLUE = 0, YELLOW = 1, WHITE = 2, GREEN = 3, BLACK = 4, UNKNOWN = 5 } PlateColor;

class PlateInfo {
public:
    std::vector<std::pair<CharType, cv::Mat>> plateChars;   // character images, left to right
    std::vector<std::pair<CharType, cv::Mat>> plateCoding;  // one score row per character
    float confidence = 0;

    PlateInfo(const cv::Mat& plateData, std::string plateName, cv::Rect plateRect, PlateColor plateType)
        : licensePlate(plateData), ROI(plateRect), name(std::move(plateName)), Type(plateType) {}
    PlateInfo(const cv::Mat& plateData, cv::Rect plateRect, PlateColor plateType)
        : licensePlate(plateData), ROI(plateRect), Type(plateType) {}
    PlateInfo(const cv::Mat& plateData, cv::Rect plateRect)
        : licensePlate(plateData), ROI(plateRect) {}
    PlateInfo() = default;

    cv::Mat getPlateImage() const { return licensePlate; }
    void setPlateImage(cv::Mat plateImage) { licensePlate = plateImage; }
    cv::Rect getPlateRect() const { return ROI; }
    void setPlateRect(cv::Rect plateRect) { ROI = plateRect; }
    std::string getPlateName() const { return name; }
    void setPlateName(std::string plateName) { name = std::move(plateName); }
    int getPlateType() const { return Type; }

    void appendPlateChar(const std::pair<CharType, cv::Mat>& plateChar) { plateChars.push_back(plateChar); }
    void appendPlateCoding(const std::pair<CharType, cv::Mat>& charProb) { plateCoding.push_back(charProb); }

    // Turns plateCoding into text: the best score of each position within the
    // range its type allows; "*" for INVALID. Sets name and confidence (the
    // score sum divided by 7, added to whatever confidence held) and returns
    // the text.
    std::string decodePlateNormal(const std::vector<std::string>& mappingTable);

private:
    cv::Mat licensePlate;
    cv::Rect ROI;
    std::string name;
    PlateColor Type = UNKNOWN;
};

}  // namespace pr

#endif
