/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolProgress_h
#define regtoolProgress_h

// What a run shows on standard error with -v: its stages, how far along each is, and the levels and
// iterations of the registration methods, as their events report them.

#include "itkCommand.h"
#include "itkEventObject.h"
#include "itkPowellOptimizer.h"
#include "itkProcessObject.h"
#include "regtoolRunReport.h"

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

namespace regtool_progress
{
using regtool_report::AddObserver;

/** Shows on standard error what a run is doing, from verbosity 1 on: the stage (reading, resampling,
 * registering with each pyramid level, writing) and how far along it is; from verbosity 2 also every
 * optimizer iteration with its metric value. Standard output is never touched. It follows the progress
 * and start/end events of the factory and of the method. */
class ProgressReporter
{
public:
  explicit ProgressReporter(std::uint32_t verbosity)
    : m_Verbosity(verbosity)
  {
  }

  bool
  IsOn() const
  {
    return m_Verbosity > 0;
  }

  /** One line about the stage the run enters. */
  void
  Stage(const std::string & text) const
  {
    if (IsOn())
    {
      PrintLine("regtool: " + text);
    }
  }

  /** Follows the factory's resampling of the moving image: its start, end and progress. */
  void
  WatchFactory(itk::ProcessObject * factory)
  {
    if (!IsOn())
    {
      return;
    }
    AddObserver(factory, itk::StartEvent(),
                [this](const itk::Object *)
                {
                  m_Resampling = true;
                  m_LastTenth = -1;
                  Stage("resampling the moving image");
                });
    AddObserver(factory, itk::EndEvent(), [this](const itk::Object *) { m_Resampling = false; });
    AddObserver(factory, itk::ProgressEvent(),
                [this](const itk::Object * caller)
                {
                  if (m_Resampling)
                  {
                    ShowPercentage("resampling", static_cast<const itk::ProcessObject *>(caller)->GetProgress());
                  }
                });
  }

  /** Follows a registration method: its levels and progress, and the iterations of its optimizer. */
  template <typename TAffineMethod, typename TRigidMethod>
  void
  WatchMethod(itk::ProcessObject * method)
  {
    if (!IsOn())
    {
      return;
    }
    AddObserver(method, itk::StartEvent(),
                [this, method](const itk::Object *)
                {
                  m_LastTenth = -1;
                  m_LastLevel = -1;
                  Stage(std::string("registering (") + (dynamic_cast<TRigidMethod *>(method) ? "rigid" : "affine") +
                        ")");
                });
    AddObserver(method, itk::ProgressEvent(),
                [this](const itk::Object * caller)
                {
                  const auto * affine = dynamic_cast<const TAffineMethod *>(caller);
                  if (affine != nullptr)
                  {
                    ShowAffineIteration(*affine);
                  }
                  ShowPercentage("registration", static_cast<const itk::ProcessObject *>(caller)->GetProgress());
                });
    auto * rigid = dynamic_cast<TRigidMethod *>(method);
    if (rigid != nullptr && m_Verbosity >= 2)
    {
      AddObserver(rigid->GetOptimizer(), itk::IterationEvent(),
                  [](const itk::Object * caller)
                  {
                    const auto *       optimizer = static_cast<const itk::PowellOptimizer *>(caller);
                    std::ostringstream line;
                    line << "regtool:   iteration " << optimizer->GetCurrentIteration() + 1 << " metric "
                         << optimizer->GetValue();
                    PrintLine(line.str());
                  });
    }
  }

  /** Follows the deformable stage: a line as each level starts, one as it ends with its iterations and
   * metric value, and from verbosity 2 every iteration. */
  template <typename TDeformableMethod>
  void
  WatchDeformableMethod(TDeformableMethod * method)
  {
    if (!IsOn() || method == nullptr)
    {
      return;
    }
    AddObserver(method, itk::StartEvent(),
                [this](const itk::Object *)
                {
                  m_LastTenth = -1;
                  m_LastLevel = -1;
                  Stage(std::string("registering (deformable, ") + TDeformableMethod::StageName + ")");
                });
    AddObserver(method, itk::ProgressEvent(),
                [this](const itk::Object * caller)
                {
                  const auto * deformable = static_cast<const TDeformableMethod *>(caller);
                  ShowDeformableIteration(*deformable);
                  ShowPercentage("registration", deformable->GetProgress());
                });
    AddObserver(method, itk::EndEvent(),
                [this](const itk::Object * caller)
                { ShowLevelEnd(*static_cast<const TDeformableMethod *>(caller), m_LastLevel); });
  }

  /** The folding check of the deformable stage. */
  template <typename TDeformableMethod>
  void
  ShowFolding(const TDeformableMethod & method) const
  {
    if (!IsOn())
    {
      return;
    }
    std::ostringstream text;
    text << "  folding check on the fixed grid: smallest Jacobian determinant "
         << method.GetMinimumJacobianDeterminant() << ", " << method.GetNumberOfFoldedVoxels() << " folded voxels";
    Stage(text.str());
  }

  /** Follows an accurate method: a line for each stage of each level when it ends (its sampling grid, its
   * smoothing, its iterations and its final metric value), and from verbosity 2 every iteration. */
  template <typename TAccurateMethod>
  void
  WatchAccurateMethod(TAccurateMethod * method)
  {
    if (!IsOn())
    {
      return;
    }
    AddObserver(method, itk::StartEvent(),
                [this, method](const itk::Object *)
                {
                  m_LastTenth = -1;
                  Stage(std::string("registering (accurate ") + (method->GetAffineStage() ? "affine" : "rigid") + ")");
                });
    AddObserver(method, itk::MultiResolutionIterationEvent(),
                [method](const itk::Object *)
                {
                  std::ostringstream text;
                  text << "regtool:   " << method->GetCurrentStageName() << " level " << method->GetCurrentLevel() + 1
                       << " of " << method->GetNumberOfLevels() << " (smoothing " << method->GetCurrentSmoothingSigma()
                       << " mm, sampling grid shrink";
                  for (const auto factor : method->GetCurrentShrinkFactors())
                  {
                    text << ' ' << factor;
                  }
                  text << "): " << method->GetCurrentIteration() << " iterations, metric "
                       << method->GetCurrentMetricValue();
                  std::cerr << text.str() << std::endl;
                });
    AddObserver(method, itk::ProgressEvent(),
                [this](const itk::Object * caller)
                { ShowPercentage("registration", static_cast<const itk::ProcessObject *>(caller)->GetProgress()); });
    if (m_Verbosity >= 2)
    {
      AddObserver(method, itk::IterationEvent(),
                  [method](const itk::Object *)
                  {
                    std::cerr << "regtool:   " << method->GetCurrentStageName() << " level "
                              << method->GetCurrentLevel() + 1 << " iteration " << method->GetCurrentIteration()
                              << " metric " << method->GetCurrentMetricValue() << std::endl;
                  });
    }
  }

private:
  /** Writes a line on standard error in one piece, so that a line from another thread (an interrupt's) never
   * lands inside it. */
  static void
  PrintLine(const std::string & line)
  {
    std::cerr << line + '\n' << std::flush;
  }

  template <typename TDeformableMethod>
  void
  ShowDeformableIteration(const TDeformableMethod & method)
  {
    const auto & records = method.GetLevelRecords();
    const auto   level = static_cast<int>(method.GetCurrentLevel());
    if (records.empty() || method.GetProgress() <= 0.0f || method.GetProgress() >= 1.0f)
    {
      return;
    }
    if (level != m_LastLevel)
    {
      ShowLevelEnd(method, m_LastLevel);
      m_LastLevel = level;
      const auto &       factors = method.GetShrinkFactors();
      std::ostringstream text;
      text << "  level " << level + 1 << " of " << records.size() << ", shrink factors";
      for (const auto factor : factors[level])
      {
        text << ' ' << factor;
      }
      Stage(text.str());
    }
    if (m_Verbosity >= 2)
    {
      std::ostringstream line;
      line << "regtool:   level " << level + 1 << " iteration " << method.GetCurrentIteration() << " metric "
           << method.GetCurrentMetricValue();
      PrintLine(line.str());
    }
  }

  /** The summary of a level that has ended: its iterations, its last metric value and why it stopped. */
  template <typename TDeformableMethod>
  void
  ShowLevelEnd(const TDeformableMethod & method, int level) const
  {
    const auto & records = method.GetLevelRecords();
    if (level < 0 || static_cast<std::size_t>(level) >= records.size())
    {
      return;
    }
    const auto &       record = records[level];
    std::ostringstream text;
    text << "  level " << level + 1 << ": " << record.iterations << " iterations, metric " << record.metricValue
         << (record.converged ? ", converged" : ", iteration limit");
    Stage(text.str());
  }

  /** A new pyramid level and, from verbosity 2, the iteration that just ended. */
  template <typename TAffineMethod>
  void
  ShowAffineIteration(const TAffineMethod & method)
  {
    const auto * registration = method.GetRegistration();
    const auto * optimizer = method.GetOptimizer();
    if (registration == nullptr || optimizer == nullptr)
    {
      return;
    }
    const auto & schedule = method.GetSchedule();
    const auto   level = static_cast<int>(registration->GetCurrentLevel());
    if (level != m_LastLevel && static_cast<unsigned int>(level) < schedule.rows())
    {
      m_LastLevel = level;
      std::ostringstream text;
      text << "  level " << level + 1 << " of " << schedule.rows() << ", shrink factors";
      for (unsigned int axis = 0; axis < schedule.cols(); ++axis)
      {
        text << ' ' << schedule(level, axis);
      }
      Stage(text.str());
    }
    if (m_Verbosity >= 2 && method.GetProgress() > 0.0f && method.GetProgress() < 1.0f)
    {
      std::ostringstream line;
      line << "regtool:   level " << level + 1 << " iteration " << optimizer->GetCurrentIteration() + 1 << " metric "
           << optimizer->GetValue();
      PrintLine(line.str());
    }
  }

  /** A line each time the progress passes another tenth. */
  void
  ShowPercentage(const char * what, float progress)
  {
    const int tenth = static_cast<int>(progress * 10.0f + 1e-4f);
    if (tenth > m_LastTenth)
    {
      m_LastTenth = tenth;
      PrintLine("regtool: " + std::string(what) + ' ' + std::to_string(tenth * 10) + '%');
    }
  }

  std::uint32_t m_Verbosity;
  bool          m_Resampling{ false };
  int           m_LastTenth{ -1 };
  int           m_LastLevel{ -1 };
};

} // namespace regtool_progress

#endif // regtoolProgress_h
