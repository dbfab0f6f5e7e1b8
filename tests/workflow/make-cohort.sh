#!/usr/bin/env bash
# Makes a small cohort for the workflow tests in DIR: DIR/pairs.tsv and its images, 32-voxel phantoms.
#
#   make-cohort.sh REGTOOL_CASE DIR
#
# Three pairs register well (a phantom and an affine copy of it); "inverted" registers a copy with inverted
# contrast, whose correlation after registration lies far below the others' (the report flags it); "missing"
# names a moving image that does not exist and "flat" a 2-D moving image, which regtool refuses.
set -euo pipefail
case_tool=$1
dir=$2
mkdir -p "$dir"
cd "$dir"
"$case_tool" phantom fixed.mha 32 >/dev/null
"$case_tool" move fixed.mha moving-a.mha ideal-a.tfm 3 -2 4 2 -1 1 1.03 0.98 1.01 >/dev/null
"$case_tool" move fixed.mha moving-b.mha ideal-b.tfm -2 3 -3 -1 2 1 0.98 1.02 1 >/dev/null
"$case_tool" move fixed.mha moving-c.mha ideal-c.tfm 2 2 -2 1 1 -2 1.01 1.01 0.98 >/dev/null
"$case_tool" contrast moving-a.mha moving-inverted.mha 2 20261222 >/dev/null
# An 8 x 8 MetaImage of zeros: a 2-D image.
printf 'NDims = 2\nDimSize = 8 8\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n' >flat.mha
head -c 64 /dev/zero >>flat.mha
printf 'id\tfixed\tmoving\toptions\n' >pairs.tsv
printf '%s\t%s\t%s\t%s\n' \
  pair-a fixed.mha moving-a.mha "" \
  pair-b fixed.mha moving-b.mha "-v0" \
  pair-c fixed.mha moving-c.mha "" \
  inverted fixed.mha moving-inverted.mha "" \
  missing fixed.mha no-such-image.mha "" \
  flat fixed.mha flat.mha "" >>pairs.tsv
