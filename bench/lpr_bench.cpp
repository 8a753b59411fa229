// Benchmarks of the per-frame recognition path with the trained models:
// detection on a 1280 x 720 frame, one trim, one sequence read and the
// whole RunPiplineAsImage.
//
//   build/bench/lpr_bench [--benchmark_repetitions=5 ...]
//
// LPR_MODELS names the model directory (default: the repository's model/),
// LPR_BENCH_IMAGE the photograph placed in the frame (default: the first
// demo photograph).

#include "Pipeline.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>

namespace {

const cv::Size PLATE_SIZE(pr::PLATE_WIDTH, pr::PLATE_HEIGHT);

// Returns the fallback both when the variable is unset and when it is set to an empty string, so
// an empty LPR_MODELS still loads the default folder.
std::string envOr(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

struct Fixture {
    std::unique_ptr<pr::PipelinePR> pipeline;
    cv::Mat frame;  // 1280 x 720 with the photograph letterboxed in
    cv::Mat crop;   // the first candidate's crop, or the frame's centre
    cv::Mat plate;  // that crop trimmed and resized to the plate size

    // Each member is built from the one before it: the pipeline, then the frame, then the detected
    // crop, then the plate trimmed from that crop.
    Fixture()
    {
        pipeline.reset(new pr::PipelinePR(envOr("LPR_MODELS", std::string(LPR_SOURCE_DIR) + "/model")));

        const std::string imagePath = envOr("LPR_BENCH_IMAGE", std::string(LPR_SOURCE_DIR) + "/demo/皖A195K9.jpg");
        cv::Mat photo = cv::imread(imagePath);
        if (photo.empty())
            CV_Error(cv::Error::StsError, "cannot read the benchmark image \"" + imagePath + "\"");
        frame = cv::Mat(720, 1280, CV_8UC3, cv::Scalar(80, 80, 80));
        // Letterboxing keeps the aspect ratio. For example, a 640 x 480 photo gives min(2.0, 1.5)
        // = 1.5, so it becomes 960 x 720 and is placed at x = 160, y = 0 on the grey frame.
        const double scale = std::min(1280.0 / photo.cols, 720.0 / photo.rows);
        cv::Mat scaled;
        cv::resize(photo, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
        scaled.copyTo(frame(cv::Rect((1280 - scaled.cols) / 2, (720 - scaled.rows) / 2, scaled.cols, scaled.rows)));

        std::vector<pr::PlateInfo> candidates;
        pipeline->plateDetection->plateDetectionRough(frame, candidates, pr::DETECTION_MIN_WIDTH,
                                                      pr::DETECTION_MAX_WIDTH);
        // If detection finds nothing, a 160 x 48 patch centred on column 640 stands in, so the
        // trim and read benchmarks still get an input. The clone gives the patch its own pixels,
        // apart from the frame.
        crop = candidates.empty() ? frame(cv::Rect(560, 340, 160, 48)).clone() : candidates[0].getPlateImage();
        // The plate is resized to the size the pipeline reads at, so BM_SequenceRead times only
        // the network read and no resize.
        cv::resize(pipeline->fineMapping->FineMappingHorizon(crop, pr::FREE_TRIM_LEFT, pr::FREE_TRIM_RIGHT), plate,
                   PLATE_SIZE);
    }
};

// The function-local static is built on the first call, which main makes before any benchmark
// runs. Model loading and the setup detection therefore stay outside every timed loop.
Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

void BM_Detection1280x720(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        // A fresh vector is made in each iteration because plateDetectionRough appends; a reused
        // one would keep growing across iterations.
        std::vector<pr::PlateInfo> candidates;
        f.pipeline->plateDetection->plateDetectionRough(f.frame, candidates, pr::DETECTION_MIN_WIDTH,
                                                        pr::DETECTION_MAX_WIDTH);
        benchmark::DoNotOptimize(candidates.data());
    }
}

void BM_Trim(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            f.pipeline->fineMapping->FineMappingHorizon(f.crop, pr::FREE_TRIM_LEFT, pr::FREE_TRIM_RIGHT).data);
}

void BM_SequenceRead(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            f.pipeline->segmentationFreeRecognizer->SegmentationFreeForSinglePlate(f.plate, pr::CH_PLATE_CODE));
}

void BM_TrimAndRead(benchmark::State& state)
{
    Fixture& f = fixture();
    // Times the trim, the resize and the read together, as one crop passes through them, with the
    // resize allocated anew each time.
    for (auto _ : state) {
        cv::Mat plate;
        cv::resize(f.pipeline->fineMapping->FineMappingHorizon(f.crop, pr::FREE_TRIM_LEFT, pr::FREE_TRIM_RIGHT), plate,
                   PLATE_SIZE);
        benchmark::DoNotOptimize(
            f.pipeline->segmentationFreeRecognizer->SegmentationFreeForSinglePlate(plate, pr::CH_PLATE_CODE));
    }
}

void BM_SegmentationBasedRead(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.pipeline->RecognizePlateImage(f.plate, pr::SEGMENTATION_BASED_METHOD));
}

void BM_RunPiplineAsImage(benchmark::State& state)
{
    Fixture& f = fixture();
    size_t plates = 0;
    for (auto _ : state)
        plates = f.pipeline->RunPiplineAsImage(f.frame, pr::SEGMENTATION_FREE_METHOD).size();
    // The count comes from the last iteration only. A zero shows that the timed run read no plates
    // at all.
    state.counters["plates"] = static_cast<double>(plates);
}

}  // namespace

BENCHMARK(BM_Detection1280x720)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trim)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequenceRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrimAndRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentationBasedRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunPiplineAsImage)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Initialize runs first so the benchmark library takes its own flags out of argv.
    benchmark::Initialize(&argc, argv);
    try {
        // Loading the models and reading the image throw cv::Exception; the message is printed and
        // the program exits with status 2 before any benchmark runs.
        fixture();
    } catch (const cv::Exception& e) {
        std::cerr << "lpr_bench: " << e.err << "\n";
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
