# What the benchmarks share, sourced by bench/run, bench/deformable, bench/cohort, bench/fixes and bench/heldout
# once they have set top (the source tree): the build and its programs, the demo's T1 volume, the machine's
# cores and processor, the two cores every timed run is pinned to, the choice of cases by name, the timing of a
# run, the making of a case with a known answer, elastix's parameter files and results, and the scoring.
#
# REGTOOL_BUILD_DIR moves the build, BENCH_REGTOOL names another regtool binary to time, BENCH_CPUS picks the
# two cores (default: the machine's last two; cores 0 and 1 on a machine of two cores or fewer).
# BENCH_IMAGE_FORMAT is the format every tool writes its registered image in, and the I/O floor too: mha
# (default: regtool's own default output, and elastix's) or nii.gz. One format for all, so that a tool's time
# is not its output's compression.

build_dir=${REGTOOL_BUILD_DIR:-$top/build}
regtool=${BENCH_REGTOOL:-$build_dir/regtool}
case_tool=$build_dir/regtool_case
t1=/usr/share/doc/insighttoolkit5-examples/examples/Data/KmeansTest_T1UCharRaw.nii.gz
revision=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)
cores=$(getconf _NPROCESSORS_ONLN)
cpu_model=$(lscpu | awk -F': *' '/^Model name/ { print $2; exit }')
cpus=${BENCH_CPUS:-$((cores - 2)),$((cores - 1))}
[ "$cores" -gt 2 ] || cpus=0,1
image_format=${BENCH_IMAGE_FORMAT:-mha}
case $image_format in
  mha | nii.gz) ;;
  *)
    echo "BENCH_IMAGE_FORMAT: $image_format is neither mha nor nii.gz" >&2
    exit 1
    ;;
esac

# result_path PATH: PATH made absolute (from where the benchmark was started, which later changes to its work
# directory), its directory made, so that a table written at the end of a long run has somewhere to go.
result_path() {
  local path
  path=$(realpath -m "$1")
  mkdir -p "$(dirname "$path")"
  echo "$path"
}

# select_cases NAME...: sets selected to the entries of all_cases ("name|...") with those names, in the order
# given, or to all of them when no name is given.
select_cases() {
  if [ "$#" -eq 0 ]; then
    selected=("${all_cases[@]}")
    return 0
  fi
  selected=()
  local name entry
  for name in "$@"; do
    for entry in "${all_cases[@]}"; do
      if [ "${entry%%|*}" = "$name" ]; then
        selected+=("$entry")
      fi
    done
  done
}

# timed LOG COMMAND...: runs the command $repeat times, each pinned to the cores $cpus under /usr/bin/time -v
# (its output in LOG.out, LOG.err and LOG.time); prints "wall cpu peak_mib" of the run with the median wall
# time, or "nan nan nan" when a run fails.
timed() {
  local log=$1
  shift
  local results=() attempt
  for ((attempt = 1; attempt <= repeat; ++attempt)); do
    if ! taskset -c "$cpus" /usr/bin/time -v -o "$log.time" "$@" >"$log.out" 2>"$log.err"; then
      echo "failed: $* (see $log.out, $log.err)" >&2
      echo "nan nan nan"
      return 0
    fi
    results+=("$(awk -F': ' '
      /Elapsed \(wall clock\)/ { n = split($2, p, ":"); wall = 0; for (i = 1; i <= n; ++i) wall = wall * 60 + p[i] }
      /User time/ { cpu += $2 }
      /System time/ { cpu += $2 }
      /Maximum resident set size/ { peak = $2 / 1024 }
      END { printf "%.2f %.2f %.1f\n", wall, cpu, peak }' "$log.time")")
  done
  printf '%s\n' "${results[@]}" | sort -n -k1,1 | sed -n "$(((repeat + 1) / 2))p"
}

# --- The peers -------------------------------------------------------------------------------------------
# elastix: Mattes mutual information, four-level recursive pyramid, adaptive stochastic gradient descent,
# random samples drawn anew each iteration: close to elastix's documented affine defaults. The fast variant
# has three levels, fewer iterations and fewer samples.
elastix_parameters() { # TRANSFORM LEVELS ITERATIONS SAMPLES
  cat <<EOF
(FixedInternalImagePixelType "float")
(MovingInternalImagePixelType "float")
(FixedImageDimension 3)
(MovingImageDimension 3)
(UseDirectionCosines "true")
(Registration "MultiResolutionRegistration")
(Interpolator "BSplineInterpolator")
(ResampleInterpolator "FinalBSplineInterpolator")
(Resampler "DefaultResampler")
(FixedImagePyramid "FixedRecursiveImagePyramid")
(MovingImagePyramid "MovingRecursiveImagePyramid")
(Optimizer "AdaptiveStochasticGradientDescent")
(Transform "$1")
(Metric "AdvancedMattesMutualInformation")
(AutomaticScalesEstimation "true")
(AutomaticTransformInitialization "true")
(AutomaticTransformInitializationMethod "GeometricalCenter")
(HowToCombineTransforms "Compose")
(NumberOfHistogramBins 32)
(ErodeMask "false")
(NumberOfResolutions $2)
(MaximumNumberOfIterations $3)
(NumberOfSpatialSamples $4)
(NewSamplesEveryIteration "true")
(ImageSampler "Random")
(BSplineInterpolationOrder 1)
(FinalBSplineInterpolationOrder 3)
(DefaultPixelValue 0)
(WriteResultImage "true")
(ResultImagePixelType "float")
(ResultImageFormat "$image_format")
(CompressResultImage "false")
EOF
}

# elastix's result transform in ITK's text form. Both map fixed points onto moving points about the centre
# of rotation: affine parameters are the matrix row by row then the translation, Euler parameters the three
# angles (x, y, z, applied z first: ITK's default order) then the translation. A run that left no result
# writes nothing, and its score is nan.
elastix_to_itk() { # ELASTIX_OUTPUT_DIRECTORY OUT.tfm
  [ -f "$1/TransformParameters.0.txt" ] || return 0
  awk '
    /^\(Transform "/ { gsub(/[()"]/, ""); kind = $2 }
    /^\(TransformParameters / { gsub(/[()]/, ""); $1 = ""; parameters = substr($0, 2) }
    /^\(CenterOfRotationPoint / { gsub(/[()]/, ""); $1 = ""; centre = substr($0, 2) }
    /^\(ComputeZYX / { zyx = ($2 ~ /true/) ? 1 : 0 }
    END {
      print "#Insight Transform File V1.0"
      print "#Transform 0"
      if (kind == "AffineTransform") {
        print "Transform: AffineTransform_double_3_3"
        print "Parameters: " parameters
        print "FixedParameters: " centre
      } else if (kind == "EulerTransform") {
        print "Transform: Euler3DTransform_double_3_3"
        print "Parameters: " parameters
        print "FixedParameters: " centre " " zyx + 0
      } else {
        print "unknown elastix transform " kind > "/dev/stderr"
        exit 1
      }
    }' "$1/TransformParameters.0.txt" >"$2"
}

score() { # FIXED FOUND IDEAL: prints "mean max"
  if [ "$2" = identity ] || [ -s "$2" ]; then
    "$case_tool" score "$1" "$2" "$3" | awk '{ printf "%.3f %.3f\n", $4, $6 }'
  else
    echo "nan nan"
  fi
}

# make_case "NAME|SOURCE|AFFINE|CONTRAST|RESHAPE" DIR: makes DIR/fixed.nii.gz from the demo's T1 volume (SOURCE
# "t1 X Y Z": resampled to that grid; "regrid X Y Z SX SY SZ": regridded about its centre) or an ellipsoid
# phantom ("phantom N"), DIR/moving.nii.gz moved by the known AFFINE (degrees about x y z, mm, scales; the
# known transform in DIR/ideal.tfm), its contrast inverted with noise when CONTRAST is "inverted", then
# reshaped by the regtool_case commands of RESHAPE (without their IN and OUT, ";" between them).
make_case() {
  local name source affine contrast reshape
  IFS='|' read -r name source affine contrast reshape <<<"$1"
  local dir=$2
  local fixed=$dir/fixed.nii.gz moving=$dir/moving.nii.gz steps step command
  mkdir -p "$dir"
  # shellcheck disable=SC2086
  set -- $source
  if [ "$1" = t1 ]; then
    "$case_tool" resample "$t1" "$fixed" "$2" "$3" "$4"
  elif [ "$1" = regrid ]; then
    shift
    "$case_tool" regrid "$t1" "$fixed" "$@"
  else
    "$case_tool" phantom "$fixed" "$2"
  fi
  # shellcheck disable=SC2086
  "$case_tool" move "$fixed" "$moving" "$dir/ideal.tfm" $affine
  if [ "$contrast" = inverted ]; then
    "$case_tool" contrast "$moving" "$moving" 12 20261222
  fi
  IFS=';' read -r -a steps <<<"$reshape"
  for step in "${steps[@]}"; do
    # shellcheck disable=SC2086
    set -- $step
    command=$1
    shift
    "$case_tool" "$command" "$moving" "$moving" "$@"
  done
}
