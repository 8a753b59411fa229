"""Trainer for the plate detector: a boosted cascade of multi-block LBP
stumps in the XML format that cv::CascadeClassifier loads."""
