/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolRunAside_h
#define regtoolRunAside_h

#include "itkMultiThreaderBase.h"

#include <future>
#include <system_error>
#include <utility>

namespace regtool_run
{
/** Starts the work on a thread of its own and gives its future. Where the run is to use one thread only
 * (ITK's default number of threads is 1), or no thread can be started, the work runs when its result is
 * first asked for. Exceptions of the work come out of the future's get(). */
template <typename TWork>
auto
runAside(TWork work) -> std::future<decltype(work())>
{
  try
  {
    if (itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads() > 1)
    {
      return std::async(std::launch::async, work);
    }
  }
  catch (const std::system_error &)
  {
  }
  return std::async(std::launch::deferred, std::move(work));
}
} // namespace regtool_run

#endif // regtoolRunAside_h
