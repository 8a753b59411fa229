// The files of a model folder, the one place their names are written.
#ifndef PR_MODELFOLDER_H
#define PR_MODELFOLDER_H

namespace pr {

// Training scripts read these lines to write a folder the pipeline loads:
// keep one name per line.
const char* const DETECTOR_FILE = "cascade.xml";
const char* const TRIMMER_PROTOTXT = "HorizonalFinemapping.prototxt";
const char* const TRIMMER_CAFFEMODEL = "HorizonalFinemapping.caffemodel";
const char* const SEGMENTER_PROTOTXT = "Segmentation.prototxt";
const char* const SEGMENTER_CAFFEMODEL = "Segmentation.caffemodel";
const char* const CHARACTER_PROTOTXT = "CharacterRecognization.prototxt";
const char* const CHARACTER_CAFFEMODEL = "CharacterRecognization.caffemodel";
const char* const SEQUENCE_PROTOTXT = "SegmentationFree.prototxt";
const char* const SEQUENCE_CAFFEMODEL = "SegmentationFree.caffemodel";

}  // namespace pr

#endif
