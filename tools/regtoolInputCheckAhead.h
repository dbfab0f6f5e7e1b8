/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolInputCheckAhead_h
#define regtoolInputCheckAhead_h

#include "regtoolInputChecks.h"
#include "regtoolRunAside.h"

#include <future>
#include <string>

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
    : m_Answer(regtool_run::runAside([path] { return problemWithInputFile(path); }))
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
  std::future<std::string> m_Answer;
  std::string              m_Problem;
};
} // namespace regtool_checks

#endif // regtoolInputCheckAhead_h
