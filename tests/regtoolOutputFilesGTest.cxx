/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
// regtool's outputs when writing goes wrong: a file-size limit, a full file system, a read-only directory,
// an interrupt, two runs writing the same names at once. Every output is whole under its final name or
// absent, the file that was there before keeps its bytes, and no temporary is left behind.
#include "regtoolOutputFiles.h"
#include "regtoolTestSupport.h"

#include "itkAffineTransform.h"
#include "itkTransformFileWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using regtool_test::FileExists;
using regtool_test::ImageType;
using regtool_test::ProcessResult;
using regtool_test::ReadFile;
using regtool_test::SplitLines;
using regtool_test::TemporaryDirectory;
using regtool_test::WriteBytes;

namespace
{
constexpr double runBound = 120.0; // seconds

const char * const registerFailure = "Could not register images !.";
const std::string  earlierBytes = "an earlier result\n";

/** The entries of a directory that regtool's writes leave while under way. */
std::vector<std::string>
Temporaries(const std::string & directory)
{
  std::vector<std::string> names;
  if (DIR * entries = opendir(directory.c_str()))
  {
    while (const dirent * entry = readdir(entries))
    {
      if (std::strncmp(entry->d_name, ".regtool-", 9) == 0)
      {
        names.emplace_back(entry->d_name);
      }
    }
    closedir(entries);
  }
  return names;
}

bool
HasLine(const std::string & text, const std::string & line)
{
  const auto lines = SplitLines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string
CouldNotWrite(const std::string & role, const std::string & path, const std::string & reason)
{
  return "The " + role + " \"" + path + "\" could not be written: " + reason + ".";
}

/** A registration pair of one phantom, as fixed.mha and moving.mha, and a directory out/ for the outputs. */
class regtoolOutputFilesBase : public ::testing::Test
{
protected:
  void
  WritePair(unsigned int side)
  {
    const auto phantom =
      regtool_test::MakePhantom(ImageType::SizeType{ { side, side, side } }, ImageType::SpacingType(1.0));
    regtool_test::WriteImage(phantom, m_Directory.File("fixed.mha"));
    regtool_test::WriteImage(phantom, m_Directory.File("moving.mha"));
  }

  ProcessResult
  Run(const std::vector<std::string> & prefix, const std::vector<std::string> & outputs,
      const regtool_test::StandardErrorWatcher & watcher = nullptr)
  {
    std::vector<std::string> command = prefix;
    command.push_back(REGTOOL_EXECUTABLE);
    command.insert(command.end(), { "-f", "fixed.mha", "-m", "moving.mha" });
    command.insert(command.end(), outputs.begin(), outputs.end());
    return regtool_test::RunProcess(command, m_Directory.Path(), runBound, watcher);
  }

  TemporaryDirectory m_Directory;
  std::string        m_Outputs{ m_Directory.File("out") };
};

/** One output that fails to be written, with the files of the earlier result at its name. */
struct WriteFailureCase
{
  const char *             name;
  std::vector<std::string> arguments; ///< the outputs of the run
  std::string              role;      ///< of the output that fails
  std::string              path;
  std::vector<std::string> earlier;   ///< the earlier result's files, which must keep their bytes
  long                     sizeLimit; ///< for prlimit --fsize; 0 where every image is larger than the file
};

void
PrintTo(const WriteFailureCase & c, std::ostream * os)
{
  *os << c.name;
}

// The images are 16^3 floats (16 KB of voxels): a limit of 1000 bytes cuts each of them, the field (48 KB)
// is cut at 30000 bytes after the image is written whole, and a transform file is smaller than any image.
// clang-format off
const WriteFailureCase writeFailureCases[] = {
  { "MetaImage",           { "-o", "out/x.mha" },    "output image", "out/x.mha",    { "x.mha" },            1000 },
  { "MetaImageDataFile",   { "-o", "out/x.mhd" },    "output image", "out/x.mhd",    { "x.mhd", "x.raw" },   1000 },
  { "Nifti",               { "-o", "out/x.nii" },    "output image", "out/x.nii",    { "x.nii" },            1000 },
  { "CompressedNifti",     { "-o", "out/x.nii.gz" }, "output image", "out/x.nii.gz", { "x.nii.gz" },         1000 },
  { "NiftiPair",           { "-o", "out/x.hdr" },    "output image", "out/x.hdr",    { "x.hdr", "x.img" },   1000 },
  { "Nrrd",                { "-o", "out/x.nrrd" },   "output image", "out/x.nrrd",   { "x.nrrd" },           1000 },
  { "NrrdDataFile",        { "-o", "out/x.nhdr" },   "output image", "out/x.nhdr",   { "x.nhdr", "x.raw" },  1000 },
  { "Hdf5Image",           { "-o", "out/x.h5" },     "output image", "out/x.h5",     { "x.h5" },             1000 },
  { "VtkImage",            { "-o", "out/x.vtk" },    "output image", "out/x.vtk",    { "x.vtk" },            1000 },
  { "GiplImage",           { "-o", "out/x.gipl" },   "output image", "out/x.gipl",   { "x.gipl" },           1000 },
  { "Field",               { "-Oout/f.mha" },        "output field", "out/f.mha",    { "f.mha" },            30000 },
  { "TextTransform",       { "-t", "out/t.tfm" },    "output transform", "out/t.tfm", { "t.tfm" },           0 },
  { "MatlabTransform",     { "-t", "out/t.mat" },    "output transform", "out/t.mat", { "t.mat" },           0 },
  { "Hdf5Transform",       { "-t", "out/t.h5" },     "output transform", "out/t.h5",  { "t.h5" },            0 },
};
// clang-format on

std::vector<WriteFailureCase>
CasesWithSizeLimit()
{
  std::vector<WriteFailureCase> cases;
  std::copy_if(std::begin(writeFailureCases), std::end(writeFailureCases), std::back_inserter(cases),
               [](const WriteFailureCase & c) { return c.sizeLimit != 0; });
  return cases;
}

class regtoolWriteFailure
  : public regtoolOutputFilesBase
  , public ::testing::WithParamInterface<WriteFailureCase>
{
protected:
  void
  SetUp() override
  {
    WritePair(16);
    ASSERT_TRUE(mkdir(m_Outputs.c_str(), 0755) == 0 || errno == EEXIST);
  }

  void
  TearDown() override
  {
    if (m_Mounted)
    {
      umount2(m_Outputs.c_str(), MNT_DETACH);
    }
  }

  void
  WriteEarlierResult()
  {
    for (const auto & name : GetParam().earlier)
    {
      WriteBytes(m_Outputs + '/' + name, earlierBytes);
    }
  }

  /** The run failed on the output of the row, said why, kept the earlier result and left no temporary. */
  void
  ExpectFailedWrite(const ProcessResult & result, const std::string & reason)
  {
    const WriteFailureCase & c = GetParam();
    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.signal, 0) << result.standardError;
    EXPECT_EQ(result.exitStatus, 1) << result.standardOutput << result.standardError;
    EXPECT_TRUE(HasLine(result.standardOutput, registerFailure)) << result.standardOutput;
    EXPECT_TRUE(HasLine(result.standardOutput, CouldNotWrite(c.role, c.path, reason))) << result.standardOutput;
    for (const auto & name : c.earlier)
    {
      EXPECT_EQ(ReadFile(m_Outputs + '/' + name), earlierBytes) << name << " lost its earlier bytes";
    }
    EXPECT_EQ(Temporaries(m_Outputs), std::vector<std::string>());
  }

  bool m_Mounted{ false };
};

class regtoolSizeLimit : public regtoolWriteFailure
{
};

class regtoolFullFileSystem : public regtoolWriteFailure
{
};
} // namespace

TEST_P(regtoolSizeLimit, WriteFailsWithEFBIGAndKeepsTheEarlierFile)
{
  WriteEarlierResult();
  const ProcessResult result =
    Run({ "/usr/bin/prlimit", "--fsize=" + std::to_string(GetParam().sizeLimit) }, GetParam().arguments);
  ExpectFailedWrite(result, std::strerror(EFBIG));
}

INSTANTIATE_TEST_SUITE_P(Table, regtoolSizeLimit, ::testing::ValuesIn(CasesWithSizeLimit()),
                         [](const auto & info) { return std::string(info.param.name); });

TEST_P(regtoolFullFileSystem, WriteFailsWithENOSPCAndKeepsTheEarlierFile)
{
  if (geteuid() != 0)
  {
    GTEST_SKIP() << "mounting the small tmpfs that is filled up needs root";
  }
  if (mount("tmpfs", m_Outputs.c_str(), "tmpfs", 0, "size=64k") != 0)
  {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  m_Mounted = true;
  WriteEarlierResult();
  // Fill the file system up, so that the first block of any new data finds no room.
  const int filler = open((m_Outputs + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'f');
  while (write(filler, block.data(), block.size()) > 0)
  {
  }
  close(filler);

  ExpectFailedWrite(Run({}, GetParam().arguments), std::strerror(ENOSPC));
}

INSTANTIATE_TEST_SUITE_P(Table, regtoolFullFileSystem, ::testing::ValuesIn(writeFailureCases),
                         [](const auto & info) { return std::string(info.param.name); });

namespace
{
class regtoolOutputFiles : public regtoolOutputFilesBase
{
};
} // namespace

TEST_F(regtoolOutputFiles, ReadOnlyDirectoryIsRefusedBeforeRegistering)
{
  WritePair(16);
  ASSERT_EQ(mkdir(m_Outputs.c_str(), 0755), 0);
  std::string reason;
  if (geteuid() == 0)
  {
    // Permissions do not bind root; a read-only file system does.
    if (mount("tmpfs", m_Outputs.c_str(), "tmpfs", MS_RDONLY, "size=16k") != 0)
    {
      GTEST_SKIP() << "cannot mount a read-only tmpfs here: " << std::strerror(errno);
    }
    reason = std::strerror(EROFS);
  }
  else
  {
    ASSERT_EQ(chmod(m_Outputs.c_str(), 0555), 0);
    reason = std::strerror(EACCES);
  }
  const ProcessResult result = Run({}, { "-o", "out/x.mha" });
  if (geteuid() == 0)
  {
    umount2(m_Outputs.c_str(), MNT_DETACH);
  }
  chmod(m_Outputs.c_str(), 0755);

  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardError,
            "The output image \"out/x.mha\" cannot be written: its directory \"out\" is not writable (" + reason +
              ").\n");
  EXPECT_EQ(SplitLines(result.standardOutput).size(), 12u) << "the listing, then nothing: " << result.standardOutput;

  if (geteuid() != 0)
  {
    // A write-protected file in a writable directory stays protected, although a rename could replace it.
    WriteBytes(m_Directory.File("kept.mha"), earlierBytes);
    ASSERT_EQ(chmod(m_Directory.File("kept.mha").c_str(), 0444), 0);
    const ProcessResult protectedFile = Run({}, { "-o", "kept.mha" });
    EXPECT_EQ(protectedFile.exitStatus, 1);
    EXPECT_EQ(protectedFile.standardError,
              "The output image \"kept.mha\" cannot be written: it is not writable (" + reason + ").\n");
    EXPECT_EQ(ReadFile(m_Directory.File("kept.mha")), earlierBytes);
  }
}

TEST_F(regtoolOutputFiles, BareFieldNameStaysInADottedDirectory)
{
  WritePair(16);
  const std::string dotted = m_Directory.File("run.1");
  ASSERT_EQ(mkdir(dotted.c_str(), 0755), 0);
  const ProcessResult result = Run({}, { "-o", "run.1/x.mha", "-O" });
  ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
  EXPECT_TRUE(FileExists(dotted + "/x-field.mha"));
  EXPECT_FALSE(FileExists(m_Directory.File("run-field.mha")));
}

TEST_F(regtoolOutputFiles, ConcurrentRunsLeaveEachFileWholeFromOneRun)
{
  // Two moving images give two different results, each one reproducible (the affine method is deterministic).
  WritePair(16);
  const auto shifted = regtool_test::MakePhantom(ImageType::SizeType{ { 16, 16, 16 } }, ImageType::SpacingType(1.0),
                                                 regtool_test::Point(0.7, -0.4, 0.3));
  regtool_test::WriteImage(shifted, m_Directory.File("shifted.mha"));
  const std::vector<std::string> names{ "x.mhd", "x.raw", "t.tfm" };
  const auto                     outputsIn = [](const std::string & directory) {
    return std::vector<std::string>{ "-o", directory + "/x.mhd", "-t", directory + "/t.tfm" };
  };
  const auto runInto = [this, &outputsIn](const std::string & moving, const std::string & directory)
  {
    std::vector<std::string> arguments{ REGTOOL_EXECUTABLE, "-f", "fixed.mha", "-m", moving };
    const auto               outputs = outputsIn(directory);
    arguments.insert(arguments.end(), outputs.begin(), outputs.end());
    return regtool_test::RunProcess(arguments, m_Directory.Path(), runBound);
  };
  const auto contents = [this, &names](const std::string & directory)
  {
    std::vector<std::string> files;
    for (const auto & name : names)
    {
      files.push_back(ReadFile(m_Directory.File(directory + "/" + name)));
    }
    return files;
  };
  for (const char * directory : { "a", "b", "shared" })
  {
    ASSERT_EQ(mkdir(m_Directory.File(directory).c_str(), 0755), 0);
  }
  ASSERT_EQ(runInto("moving.mha", "a").exitStatus, 0);
  ASSERT_EQ(runInto("shifted.mha", "b").exitStatus, 0);
  const auto first = contents("a");
  const auto second = contents("b");
  ASSERT_NE(first[1], second[1]) << "the two runs must give different images";

  // Both runs start together from one shell (forking from two threads of this process would run ITK's
  // fork handlers concurrently); it prints the two exit statuses.
  const auto command = [&outputsIn](const std::string & moving)
  {
    std::string line = "\"$0\" -f fixed.mha -m " + moving;
    for (const auto & word : outputsIn("shared"))
    {
      line += ' ' + word;
    }
    return line + " >/dev/null 2>&1";
  };
  const std::string script =
    command("moving.mha") + " & first=$!; " + command("shifted.mha") + "; second=$?; wait $first; echo $? $second";
  for (int round = 0; round < 5; ++round)
  {
    SCOPED_TRACE("round " + std::to_string(round));
    const ProcessResult both =
      regtool_test::RunProcess({ "/bin/sh", "-c", script, REGTOOL_EXECUTABLE }, m_Directory.Path(), runBound);
    EXPECT_EQ(both.standardOutput, "0 0\n") << both.standardError;
    const auto shared = contents("shared");
    for (std::size_t index = 0; index < names.size(); ++index)
    {
      EXPECT_TRUE(shared[index] == first[index] || shared[index] == second[index]) << names[index] << " is mixed";
    }
    EXPECT_EQ(Temporaries(m_Directory.File("shared")), std::vector<std::string>());
  }
}

namespace
{
struct InterruptCase
{
  const char * name;
  int          signalNumber;
  const char * signalName;
  const char * stage;       ///< the progress line on standard error after which the signal is sent
  bool         duringWrite; ///< sent once the image's temporary exists, while it is being written
};

void
PrintTo(const InterruptCase & c, std::ostream * os)
{
  *os << c.name;
}

// clang-format off
const InterruptCase interruptCases[] = {
  { "InterruptWhileRegistering", SIGINT,  "SIGINT",  "regtool: registering (affine)", false },
  { "TerminateWhileRegistering", SIGTERM, "SIGTERM", "regtool: registering (affine)", false },
  { "HangUpWhileRegistering",    SIGHUP,  "SIGHUP",  "regtool: registering (affine)", false },
  { "InterruptWhileWriting",     SIGINT,  "SIGINT",  "regtool: writing the registered image", true },
};
// clang-format on

class regtoolInterrupt
  : public regtoolOutputFilesBase
  , public ::testing::WithParamInterface<InterruptCase>
{
};
} // namespace

TEST_P(regtoolInterrupt, RemovesTemporariesKeepsEarlierFilesAndEndsWith128PlusSignal)
{
  const InterruptCase & c = GetParam();
  // Large enough that the registration and a compressed write take a while, small enough for a 2-core machine.
  WritePair(48);
  ASSERT_EQ(mkdir(m_Outputs.c_str(), 0755), 0);
  for (const char * name : { "x.nii.gz", "t.tfm" })
  {
    WriteBytes(m_Outputs + '/' + name, earlierBytes);
  }

  bool       sent = false;
  bool       sawTemporary = false;
  const auto watcher = [&](int processId, const std::string & standardError)
  {
    if (sent || standardError.find(c.stage) == std::string::npos)
    {
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (c.duringWrite && !sawTemporary && std::chrono::steady_clock::now() < deadline)
    {
      sawTemporary = !Temporaries(m_Outputs).empty();
    }
    kill(processId, c.signalNumber);
    sent = true;
  };
  const ProcessResult result = Run({}, { "-v", "-o", "out/x.nii.gz", "-t", "out/t.tfm" }, watcher);

  ASSERT_TRUE(sent) << result.standardError;
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitStatus, 128 + c.signalNumber) << result.standardOutput << result.standardError;
  const auto lines = SplitLines(result.standardError);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), std::string("regtool: interrupted by ") + c.signalName +
                            "; the outputs not yet written were left as they were.");
  EXPECT_EQ(Temporaries(m_Outputs), std::vector<std::string>());
  EXPECT_EQ(ReadFile(m_Outputs + "/t.tfm"), earlierBytes);
  if (c.duringWrite)
  {
    EXPECT_TRUE(sawTemporary);
    // Either the write was cut off and the earlier image stays, or its renames had begun and it is whole.
    const std::string image = ReadFile(m_Outputs + "/x.nii.gz");
    if (image != earlierBytes)
    {
      EXPECT_NO_THROW(regtool_test::ReadImage(m_Outputs + "/x.nii.gz"));
    }
  }
  else
  {
    EXPECT_EQ(ReadFile(m_Outputs + "/x.nii.gz"), earlierBytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, regtoolInterrupt, ::testing::ValuesIn(interruptCases),
                         [](const auto & info) { return std::string(info.param.name); });

TEST_F(regtoolOutputFiles, FailedWritesAndInterruptsEndCleanlyEveryTime)
{
  // The ways out that this file adds, run often enough for an exit-time crash (ITK's pool threads against
  // HDF5's clean-up) to show: a write cut by the file-size limit, and an interrupt while registering.
  WritePair(24);
  for (int run = 0; run < 12; ++run)
  {
    SCOPED_TRACE("run " + std::to_string(run));
    const ProcessResult limited = Run({ "/usr/bin/prlimit", "--fsize=1000" }, { "-o", "x.h5" });
    ASSERT_EQ(limited.signal, 0) << limited.standardError;
    ASSERT_EQ(limited.exitStatus, 1) << limited.standardOutput;

    bool                sent = false;
    const ProcessResult interrupted =
      Run({}, { "-v" },
          [&sent](int processId, const std::string & standardError)
          {
            if (!sent && standardError.find("regtool: registering") != std::string::npos)
            {
              kill(processId, SIGTERM);
              sent = true;
            }
          });
    ASSERT_EQ(interrupted.signal, 0) << interrupted.standardError;
    ASSERT_EQ(interrupted.exitStatus, 128 + SIGTERM) << interrupted.standardError;
  }
}

TEST(regtoolOutputFileWrites, TransformFormatsUnderASizeLimitKeepTheEarlierFile)
{
  // Every image is larger than a transform file, so that a limit that cuts a transform file stops the
  // program at its image first: the transform formats are written here, through the same call, in process.
  const TemporaryDirectory directory;
  auto                     transform = itk::AffineTransform<double, 3>::New();
  rlimit                   unlimited;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  const auto previousAction = std::signal(SIGXFSZ, SIG_IGN);
  for (const char * name : { "t.tfm", "t.txt", "t.mat", "t.h5" })
  {
    SCOPED_TRACE(name);
    const regtool_outputs::OutputFile output{ "output transform", directory.File(name),
                                              regtool_outputs::OutputKind::Transform };
    WriteBytes(output.path, earlierBytes);
    rlimit limit = unlimited;
    limit.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::string message;
    try
    {
      regtool_outputs::writeOutputFile(output,
                                       [&transform](const std::string & path)
                                       {
                                         auto writer = itk::TransformFileWriterTemplate<double>::New();
                                         writer->SetFileName(path);
                                         writer->SetInput(transform);
                                         writer->Update();
                                       });
    }
    catch (const regtool_outputs::OutputFileError & error)
    {
      message = error.what();
    }
    setrlimit(RLIMIT_FSIZE, &unlimited);
    EXPECT_EQ(message, CouldNotWrite(output.role, output.path, std::strerror(EFBIG)));
    EXPECT_EQ(ReadFile(output.path), earlierBytes);
    EXPECT_EQ(Temporaries(directory.Path()), std::vector<std::string>());
  }
  std::signal(SIGXFSZ, previousAction);
}
