/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolInputCheckAhead_h
#define regtoolInputCheckAhead_h

#include "itkMultiThreaderBase.h"
#include "regtoolInputChecks.h"

#include <future>
#include <string>
#include <system_error>

namespace regtool_checks
{
/** The checks of one input file (problemWithInputFile), started on a thread of their own when the object is
 * made, so that they run while the program does other work; Problem() waits for their answer.
 *
 * The checks read the file and inflate compressed voxel data in full: for a compressed moving image this
 * takes about as long as the checks of the fixed image, which run meanwhile. Where no thread can be
 * started, the checks run when their answer is first asked for. */
class InputCheckAhead
{
public:
  explicit InputCheckAhead(const std::string & path)
    : m_Answer(StartChecks(path))
  {
  }

  /** What is wrong with the file, or an empty text; the same answer at every call. */
  const std::string &
  Problem()
  {
    if (m_Answer.valid())
    {
      m_Problem = m_Answer.get();
    }
    return m_Problem;
  }

private:
  /** The checks on a thread of their own; deferred to the first Problem() where the run is to use one thread
   * only (ITK's default number of threads is 1) or no thread can be started. */
  static std::future<std::string>
  StartChecks(const std::string & path)
  {
    const auto checks = [path] { return problemWithInputFile(path); };
    try
    {
      if (itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads() > 1)
      {
        return std::async(std::launch::async, checks);
      }
    }
    catch (const std::system_error &)
    {
    }
    return std::async(std::launch::deferred, checks);
  }

  std::future<std::string> m_Answer;
  std::string              m_Problem;
};
} // namespace regtool_checks

#endif // regtoolInputCheckAhead_h
