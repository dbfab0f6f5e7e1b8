/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolRunReport_h
#define regtoolRunReport_h

// The run record (--report=FILE.json): what one run read, how it registered, how well the result agrees
// with the fixed image, what it cost and what it wrote, as one JSON document for scripts and for the
// cohort workflow.

#include "itkCommand.h"
#include "itkImage.h"
#include "itkImageToImageMetric.h"
#include "itkMattesMutualInformationImageToImageMetric.h"
#include "itkPowellOptimizer.h"
#include "itkProcessObject.h"
#include "itkRegularStepGradientDescentOptimizer.h"
#include "regtoolImageQuality.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

namespace regtool_report
{
using Json = nlohmann::ordered_json;

/** One level of one stage of the registration: how many optimizer iterations it ran and the metric value
 * at its last iteration. Every method reports its stages this way, whatever their number. */
struct StageRecord
{
  std::string  stage;
  unsigned int level{ 0 };
  unsigned int iterations{ 0 };
  double       metric{ 0.0 };
};

/** Everything the record holds; the run fills it as it goes. */
struct RunRecord
{
  std::string                                      version;
  std::vector<std::string>                         commandLine;
  Json                                             inputs = Json::object();
  bool                                             framesAgree{ false };
  Json                                             method = Json::object();
  Json                                             deformable; // null unless a deformable stage ran
  std::vector<StageRecord>                         stages;
  std::vector<double>                              transformParameters;
  std::vector<double>                              transformFixedParameters;
  Json                                             quality = Json::object();
  std::vector<std::pair<std::string, double>>      phaseSeconds;
  std::vector<std::pair<std::string, std::string>> outputs;
};

/** A description of an image as it was read: file, size, spacing, origin and direction. */
template <typename TImage>
Json
DescribeImage(const std::string & fileName, const TImage & image)
{
  const auto & region = image.GetLargestPossibleRegion();
  Json         size = Json::array();
  Json         spacing = Json::array();
  Json         origin = Json::array();
  Json         direction = Json::array();
  for (unsigned int axis = 0; axis < TImage::ImageDimension; ++axis)
  {
    size.push_back(region.GetSize(axis));
    spacing.push_back(image.GetSpacing()[axis]);
    origin.push_back(image.GetOrigin()[axis]);
    Json row = Json::array();
    for (unsigned int column = 0; column < TImage::ImageDimension; ++column)
    {
      row.push_back(image.GetDirection()(axis, column));
    }
    direction.push_back(row);
  }
  return Json{
    { "path", fileName }, { "size", size }, { "spacing", spacing }, { "origin", origin }, { "direction", direction }
  };
}

/** A measure as a number, or null with the reason beside it. */
inline void
AddMeasure(Json & object, const char * name, const regtool_quality::Measure & measure)
{
  if (measure.valid)
  {
    object[name] = measure.value;
  }
  else
  {
    object[name] = nullptr;
    object[std::string(name) + "_problem"] = measure.problem;
  }
}

inline Json
DescribeAgreement(const regtool_quality::Agreement & agreement)
{
  Json object = Json::object();
  AddMeasure(object, "ncc", agreement.normalizedCrossCorrelation);
  AddMeasure(object, "mi", agreement.mutualInformation);
  return object;
}

/** The quality section: both agreements and how the foreground was found. */
inline Json
DescribeQuality(const regtool_quality::Foreground & foreground, const regtool_quality::Agreement & before,
                const regtool_quality::Agreement & after)
{
  return Json{ { "foreground",
                 { { "rule", "fixed image above its Otsu threshold" },
                   { "threshold", foreground.threshold },
                   { "voxels", foreground.numberOfVoxels } } },
               { "mi_histogram_bins", after.histogramBins },
               { "mi_samples", after.samples },
               { "before", DescribeAgreement(before) },
               { "after", DescribeAgreement(after) } };
}

/** The peak resident memory of the process so far, in MiB. */
inline double
PeakMemoryMiB()
{
  struct rusage usage
  {
  };
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0; // kibibytes on Linux
}

/** The whole record as one JSON document. */
inline Json
ToJson(const RunRecord & record)
{
  Json stages = Json::array();
  for (const auto & stage : record.stages)
  {
    stages.push_back(Json{ { "stage", stage.stage },
                           { "level", stage.level },
                           { "iterations", stage.iterations },
                           { "metric", stage.metric } });
  }
  Json   phases = Json::object();
  double total = 0.0;
  for (const auto & phase : record.phaseSeconds)
  {
    phases[phase.first] = phase.second;
    total += phase.second;
  }
  Json outputs = Json::array();
  for (const auto & output : record.outputs)
  {
    outputs.push_back(Json{ { "role", output.first }, { "path", output.second } });
  }
  Json inputs = record.inputs;
  inputs["frames_agree"] = record.framesAgree;
  Json document{ { "program", "regtool" },
                 { "version", record.version },
                 { "command_line", record.commandLine },
                 { "inputs", inputs },
                 { "method", record.method },
                 { "stages", stages },
                 { "transform",
                   { { "kind", "MatrixOffsetTransformBase_double_3_3" },
                     { "parameters", record.transformParameters },
                     { "fixed_parameters", record.transformFixedParameters } } },
                 { "quality", record.quality },
                 { "seconds", phases },
                 { "total_seconds", total },
                 { "peak_memory_mib", PeakMemoryMiB() },
                 { "outputs", outputs } };
  if (!record.deformable.is_null())
  {
    document["deformable"] = record.deformable;
  }
  return document;
}

/** Writes the record to the given file; throws std::runtime_error with the reason when it cannot. */
inline void
WriteRunReport(const std::string & fileName, const RunRecord & record)
{
  const std::string text = ToJson(record).dump(2) + "\n";
  errno = 0;
  std::ofstream stream(fileName, std::ios::binary | std::ios::trunc);
  if (stream)
  {
    stream << text;
    stream.close();
  }
  if (!stream)
  {
    throw std::runtime_error(errno != 0 ? std::strerror(errno) : "the file could not be written");
  }
}

/** Measures the wall time of the run's phases, one after another. */
class PhaseClock
{
public:
  using ClockType = std::chrono::steady_clock;

  /** Ends the phase in progress, names it, and starts the next one. */
  void
  EndPhase(std::vector<std::pair<std::string, double>> & phases, const std::string & name)
  {
    const ClockType::time_point now = ClockType::now();
    phases.emplace_back(name, std::chrono::duration<double>(now - m_Start).count());
    m_Start = now;
  }

private:
  ClockType::time_point m_Start{ ClockType::now() };
};

/** Calls back with the subject each time it invokes the event. */
template <typename TEvent, typename TCallback>
void
AddObserver(const itk::Object * subject, const TEvent & event, TCallback callback)
{
  auto observer = itk::FunctionCommand::New();
  observer->SetCallback([subject, callback](const itk::EventObject &) { callback(subject); });
  subject->AddObserver(event, observer);
}

/** Follows a registration method's events and keeps, for each level of each stage, the number of iterations
 * and the last metric value, along with the settings of the method's components as the run used them. */
class StageRecorder
{
public:
  explicit StageRecorder(RunRecord & record)
    : m_Record(record)
  {
  }

  template <typename TAffineMethod, typename TRigidMethod>
  void
  WatchMethod(itk::ProcessObject * method)
  {
    auto * rigid = dynamic_cast<TRigidMethod *>(method);
    m_Record.method["name"] = dynamic_cast<const TAffineMethod *>(method) ? "affine" : "rigid";
    m_Record.method["class"] = method->GetNameOfClass();
    AddObserver(method, itk::ProgressEvent(),
                [this](const itk::Object * caller)
                {
                  if (const auto * affine = dynamic_cast<const TAffineMethod *>(caller))
                  {
                    RecordAffineIteration(*affine);
                  }
                });
    if (rigid != nullptr)
    {
      const auto * optimizer = rigid->GetOptimizer();
      AddObserver(optimizer, itk::IterationEvent(),
                  [this](const itk::Object * caller)
                  {
                    const auto * powell = static_cast<const itk::PowellOptimizer *>(caller);
                    RecordIteration("rigid", 1, powell->GetCurrentIteration() + 1, powell->GetValue());
                  });
      AddObserver(method, itk::EndEvent(), [this, optimizer](const itk::Object *) { RecordPowell(*optimizer); });
    }
  }

  /** An accurate method announces each stage of each level as it ends; each becomes a stage of the record,
   * in the order run. The settings are those the run used, taken at its first announcement. */
  template <typename TAccurateMethod>
  void
  WatchAccurateMethod(TAccurateMethod * method)
  {
    m_Record.method["name"] = method->GetAffineStage() ? "affine" : "rigid";
    m_Record.method["class"] = method->GetNameOfClass();
    AddObserver(method, itk::MultiResolutionIterationEvent(),
                [this](const itk::Object * caller)
                {
                  const auto & accurate = *static_cast<const TAccurateMethod *>(caller);
                  m_Record.stages.push_back(StageRecord{ accurate.GetCurrentStageName(), accurate.GetCurrentLevel() + 1,
                                                         static_cast<unsigned int>(accurate.GetCurrentIteration()),
                                                         accurate.GetCurrentMetricValue() });
                  if (!m_Record.method.contains("levels"))
                  {
                    DescribeAccurateMethod(accurate);
                  }
                });
  }

  /** The deformable stage: its levels join the record's stages when it ends, and its settings and folding
   * check go into the record's "deformable" part. */
  template <typename TDeformableMethod>
  void
  WatchDeformableMethod(TDeformableMethod * method)
  {
    AddObserver(method, itk::EndEvent(),
                [this](const itk::Object * caller)
                { RecordDeformableMethod(*static_cast<const TDeformableMethod *>(caller)); });
  }

private:
  template <typename TAccurateMethod>
  void
  DescribeAccurateMethod(const TAccurateMethod & method)
  {
    m_Record.method["levels"] = method.GetNumberOfLevels();
    m_Record.method["smoothing_sigmas_mm"] = method.GetSmoothingSigmas();
    m_Record.method["virtual_spacings_mm"] = method.GetVirtualSpacings();
    m_Record.method["samples_per_level"] = method.GetNumberOfSamplesDrawn();
    m_Record.method["flat_sample_rates"] = method.GetFlatSampleRates();
    m_Record.method["edge_quantile"] = method.GetEdgeQuantile();
    m_Record.method["finest_level_sample_fraction"] = method.GetFinestLevelSampleFraction();
    m_Record.method["maximum_iterations"] = method.GetMaximumIterations();
    m_Record.method["convergence_window"] = method.GetConvergenceWindowSize();
    m_Record.method["minimum_convergence_value"] = method.GetMinimumConvergenceValue();
    m_Record.method["finest_level_minimum_convergence_value"] = method.GetFinestLevelMinimumConvergenceValue();
    m_Record.method["metric"] = Json{ { "class", "MattesMutualInformationImageToImageMetricv4" },
                                      { "histogram_bins", method.GetNumberOfHistogramBins() } };
    m_Record.method["seed"] = method.GetSeed();
  }

  template <typename TDeformableMethod>
  void
  RecordDeformableMethod(const TDeformableMethod & method)
  {
    const auto & levels = method.GetLevelRecords();
    for (unsigned int level = 0; level < levels.size(); ++level)
    {
      m_Record.stages.push_back(
        StageRecord{ "deformable", level + 1, levels[level].iterations, levels[level].metricValue });
    }
    m_Record.deformable = Json{ { "class", method.GetNameOfClass() },
                                { "levels", levels.size() },
                                { "metric", Json{ { "class", TDeformableMethod::MetricName },
                                                  { "histogram_bins", method.GetNumberOfHistogramBins() } } },
                                { "minimum_jacobian_determinant", method.GetMinimumJacobianDeterminant() },
                                { "folded_voxels", method.GetNumberOfFoldedVoxels() } };
  }

  /** The stage's level gets the iteration count and metric value of its latest iteration. */
  void
  RecordIteration(const std::string & stage, unsigned int level, unsigned int iterations, double metric)
  {
    if (m_Record.stages.empty() || m_Record.stages.back().stage != stage || m_Record.stages.back().level != level)
    {
      m_Record.stages.push_back(StageRecord{ stage, level, 0, 0.0 });
    }
    m_Record.stages.back().iterations = iterations;
    m_Record.stages.back().metric = metric;
  }

  static Json
  DescribeMetric(const itk::SingleValuedCostFunction * metric)
  {
    Json description = Json::object();
    if (metric == nullptr)
    {
      return description;
    }
    description["class"] = metric->GetNameOfClass();
    using MattesType = itk::MattesMutualInformationImageToImageMetric<itk::Image<float, 3>, itk::Image<float, 3>>;
    if (const auto * mattes = dynamic_cast<const MattesType *>(metric))
    {
      description["histogram_bins"] = mattes->GetNumberOfHistogramBins();
      description["samples"] = mattes->GetNumberOfFixedImageSamples();
      description["all_voxels"] = mattes->GetUseAllPixels();
    }
    return description;
  }

  template <typename TAffineMethod>
  void
  RecordAffineIteration(const TAffineMethod & method)
  {
    const auto * registration = method.GetRegistration();
    const auto * optimizer = method.GetOptimizer();
    if (registration == nullptr || optimizer == nullptr || method.GetProgress() <= 0.0f)
    {
      return;
    }
    // Levels count from 1, coarsest first, as in the progress lines.
    const unsigned int level = registration->GetCurrentLevel() + 1;
    RecordIteration("affine", level, optimizer->GetCurrentIteration() + 1, optimizer->GetValue());
    if (m_Record.method.contains("optimizer"))
    {
      return;
    }
    Json         schedule = Json::array();
    const auto & rows = method.GetSchedule();
    for (unsigned int row = 0; row < rows.rows(); ++row)
    {
      Json factors = Json::array();
      for (unsigned int axis = 0; axis < rows.cols(); ++axis)
      {
        factors.push_back(rows(row, axis));
      }
      schedule.push_back(factors);
    }
    m_Record.method["levels"] = rows.rows();
    m_Record.method["shrink_factors"] = schedule;
    m_Record.method["iterations_per_level"] = optimizer->GetNumberOfIterations();
    m_Record.method["metric"] = DescribeMetric(registration->GetMetric());
    Json scales = Json::array();
    for (const double scale : optimizer->GetScales())
    {
      scales.push_back(scale);
    }
    m_Record.method["optimizer"] = Json{ { "class", optimizer->GetNameOfClass() },
                                         { "maximum_step_length", optimizer->GetMaximumStepLength() },
                                         { "minimum_step_length", optimizer->GetMinimumStepLength() },
                                         { "relaxation_factor", optimizer->GetRelaxationFactor() },
                                         { "scales", scales } };
  }

  void
  RecordPowell(const itk::PowellOptimizer & optimizer)
  {
    m_Record.method["levels"] = 1;
    m_Record.method["metric"] = DescribeMetric(optimizer.GetCostFunction());
    m_Record.method["optimizer"] = Json{ { "class", optimizer.GetNameOfClass() },
                                         { "step_length", optimizer.GetStepLength() },
                                         { "maximum_iterations", optimizer.GetMaximumIteration() },
                                         { "step_tolerance", optimizer.GetStepTolerance() },
                                         { "value_tolerance", optimizer.GetValueTolerance() } };
  }

  RunRecord & m_Record;
};
} // namespace regtool_report

#endif // regtoolRunReport_h
