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
/** Checks of an input file started on a thread of their own when the object is made, so that they run while
 * the program does other work; Problem() waits for their answer. Either all the checks of a file
 * (problemWithInputFile), or the inflation of its compressed data once the other checks have passed
 * (problemWithCompressedData); or none, whose answer is that nothing is wrong.
 *
 * Both inflate compressed voxel data in full: for a large compressed image this takes about as long as its
 * reader inflating it once more. Where no thread can be started, the checks run when their answer is first
 * asked for. */
class InputCheckAhead
{
public:
  InputCheckAhead() = default;

  explicit InputCheckAhead(const std::string & path)
    : m_Answer(StartChecks([path] { return problemWithInputFile(path); }))
  {
  }

  explicit InputCheckAhead(const CompressedData & data)
    : m_Answer(StartChecks([data] { return problemWithCompressedData(data); }))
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
  template <typename TChecks>
  static std::future<std::string>
  StartChecks(TChecks checks)
  {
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
