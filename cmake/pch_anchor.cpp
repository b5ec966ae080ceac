// Anchor for the shared precompiled standard-library header.
