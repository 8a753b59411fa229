// library_arithmetic_probe: the library's own integer arithmetic on numbers
// read from standard input, printed so that the training code's Python
// copies can be checked against it. One answer line per question line:
//
//   widen X Y W H ROWS COLS            ->  X Y W H     (widenDetection)
//   trim LEFT RIGHT COLS LPAD RPAD     ->  START END   (trimmedColumns; 0 0 keeps the crop)
//
// LEFT and RIGHT are floats as strtof reads them ("nan" and "inf" too). A
// line that is neither gives "error: ..." and the exit status 1.

#include "FineMapping.h"
#include "PlateDetection.h"

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

bool readFloat(std::istream& in, float& value)
{
    std::string word;
    if (!(in >> word))
        return false;
    char* end = nullptr;
    value = std::strtof(word.c_str(), &end);
    return *end == '\0';
}

std::string answer(const std::string& line)
{
    std::istringstream in(line);
    std::string what;
    in >> what;
    if (what == "widen") {
        cv::Rect box;
        int rows, cols;
        if (in >> box.x >> box.y >> box.width >> box.height >> rows >> cols) {
            const cv::Rect widened = pr::widenDetection(box, rows, cols);
            return std::to_string(widened.x) + " " + std::to_string(widened.y) + " " +
                   std::to_string(widened.width) + " " + std::to_string(widened.height);
        }
    } else if (what == "trim") {
        float left, right;
        int cols, leftPadding, rightPadding;
        if (readFloat(in, left) && readFloat(in, right) && in >> cols >> leftPadding >> rightPadding) {
            const cv::Range columns = pr::trimmedColumns(left, right, cols, leftPadding, rightPadding);
            return std::to_string(columns.start) + " " + std::to_string(columns.end);
        }
    }
    return "error: cannot read \"" + line + "\"";
}

}  // namespace

int main()
{
    bool failed = false;
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string reply = answer(line);
        failed = failed || reply.rfind("error:", 0) == 0;
        std::cout << reply << "\n";
    }
    return failed ? 1 : 0;
}
