/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
// regtool as a process: option parsing as the argument listing shows it, the usage text, and the
// checks made on the fixed image before any registration.
#include "regtoolTestSupport.h"

#include "itkVersion.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using regtool_test::ProcessResult;
using regtool_test::RunRegtool;
using regtool_test::SplitLines;
using regtool_test::TemporaryDirectory;

namespace
{
/** The usage of the original options, up to the empty line after them. */
const std::vector<std::string> usageLines = {
  "",
  "ImageRerozodarazaRudivuz - register 2 images using the registration factory",
  "Usage: ImageRerozodarazaRudivuz [OPTION...]",
  "  -f/--fixed-image=STRING    Fixed image filename - mandatory",
  "  -m/--moving-image=STRING   Moving image filename - mandatory",
  "  -r/--registration-type(=UINT) Registration Type (0 : affine / 1 : rigid) - default : 0",
  "  -b/--input-field=STRING    Input field filename - default: empty",
  "  -p/--input-transform=STRING Input transform filename - default: empty",
  "  -o/--output-image=STRING   Output image filename - default: output.mha",
  "  -O/--output-field(=STRING) Output field filename - default: OUTPUTIMAGENAME-field.mha",
  "  -t/--output-transform=STRING Output transform filename - default: output.mat",
  "  -v/--verbose(=UINT)        Verbosity - default: 0; without argurment: 1",
  "  -h/--help                  Display this message and exit",
  "",
};

/** The extension options' block of the usage, between the original options and the closing lines. */
const std::vector<std::string> extensionUsageLines = {
  "  --output-affine=FILE       The transform as an ITK AffineTransform (read by stock ITK tools)",
  "  --output-elastix=FILE      The transform as an elastix TransformParameters file (for transformix)",
  "  --output-grid=GRID         Output image grid: moving or fixed - default: moving",
  "  --output-type=TYPE         Output image pixel type: input, uchar, short, ushort, int, float, double - default: "
  "float",
  "  --version                  Display the version of regtool and of ITK and exit",
  "  --deformable               After the linear stage, a deformable B-spline stage; -t keeps the linear part only",
  "  --output-composite=FILE.h5 The whole mapping as one ITK composite transform (HDF5)",
  "  --output-inverse-field=FILE The inverse mapping as a displacement field on the moving image's grid",
  "  --qa=FILE.png              QA picture: three planes as checkerboard and edges (PNG)",
  "  --report=FILE.json         Run record: inputs, method, stages, quality, times (JSON)",
  "  --accurate                 Accurate registration: rigid then affine (-r 0), or rigid (-r 1)",
  "  --fixed-mask=FILE          Mask of the fixed image: its non-zero voxels restrict the metric",
  "  --moving-mask=FILE         Mask of the moving image: its non-zero voxels restrict the metric",
  "  --threads=N                Number of worker threads, 0: one per core - default: 2; results at other counts may "
  "differ in the last digits",
};

// These close the usage text whether or not there are extension options, so they stand apart from
// both option lists.
const std::vector<std::string> closingUsageLines = {
  "Copyright (c) 2026 the regtool developers; licensed under the Apache License, Version 2.0.",
  "Written by the regtool developers.",
  "Report problems on the regtool project's issue tracker.",
};

/** The whole usage text, line by line. */
std::vector<std::string>
UsageLines()
{
  // `usageLines` already ends with an empty line, which is why the extensions heading can follow
  // it directly. The order built here is the order the process must print, as the usage test
  // compares line by line.
  std::vector<std::string> lines = usageLines;
  // With no extension options the heading and its trailing empty line go as well, and the closing
  // lines follow the original options directly.
  if (!extensionUsageLines.empty())
  {
    lines.push_back("Extensions:");
    lines.insert(lines.end(), extensionUsageLines.begin(), extensionUsageLines.end());
    lines.push_back("");
  }
  lines.insert(lines.end(), closingUsageLines.begin(), closingUsageLines.end());
  return lines;
}

// Expected on standard output as a line of its own just before the usage, and not on standard
// error.
const char * const conflictMessage =
  "You cannot impose both an initial deformation field and an initial spatial transformation.";

// Each label includes its indentation and the colon and space after it, so what remains of a
// matching line is exactly the value. No label is the beginning of another, so a line matches one
// label at most.
const std::vector<std::string> listingLabels = {
  "  Fixed image file: ",
  "  Moving image file: ",
  "  Input field file: ",
  "  Input transform file: ",
  "  Output image file: ",
  "  Output field file: ",
  "  Output transform file: ",
  "  Registration Type: ",
  "  Verbosity: ",
  "  Output affine transform file: ",
  "  Output elastix transform file: ",
  "  Output grid: ",
  "  Output pixel type: ",
  "  Threads: ",
};

/** The values of the argument listing, by label, taken from the lines after its heading. */
std::map<std::string, std::string>
ParseListing(const std::vector<std::string> & lines)
{
  // A label that was not printed has no entry, while a label printed without a value maps to an
  // empty string. Callers rely on this difference and check for the entry before comparing the
  // value.
  std::map<std::string, std::string> values;
  for (const auto & line : lines)
  {
    for (const auto & label : listingLabels)
    {
      // `compare` clips the range to the length of the line, so lines shorter than the label,
      // empty ones included, simply do not match.
      if (line.compare(0, label.size(), label) == 0)
      {
        // If a label were printed twice, the later line would win without notice.
        values[label] = line.substr(label.size());
      }
    }
  }
  return values;
}

// Checks for a timeout and a signal as well as the status, so a hang or a crash is reported as
// such and not just as a wrong number. The checks are non-fatal: the caller goes on to compare the
// output, which often shows the cause.
void
ExpectEndedCleanly(const ProcessResult & result, int status)
{
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.signal, 0) << "ended by a signal";
  EXPECT_EQ(result.exitStatus, status);
}

struct ParseCase
{
  const char *             name;
  // Added after `-f missing.mha`. Options with an optional value take it only when it is attached:
  // `-Ofield.nii` names the field file, whereas in `-O word` the word is a stray argument and the
  // default name is used.
  std::vector<std::string> arguments;
  // Must equal an entry of `listingLabels` to the last space. With any other text the parsed
  // listing has no such entry and the row fails.
  std::string              label;
  // Compared as text with what the listing prints, so numbers appear as parsed: `--threads=008`
  // gives 8, and `-r -1` wraps as a 32-bit unsigned value to 4294967295. A bare `-v` adds one to
  // the current value, so `--verbose=7 -v` gives 8.
  std::string              expected;
};

// Gives GoogleTest a readable form of the row. It is found by argument-dependent lookup and so
// must stay in the same namespace as the struct.
void
PrintTo(const ParseCase & c, std::ostream * os)
{
  *os << c.name;
}

// Each row parses one command line (the fixed image does not exist, so the run ends after the listing)
// and reads one value back from the listing.
// clang-format off
const ParseCase parseCases[] = {
  { "FieldFromNiftiName",       { "-O", "-o", "res.nii" },              "  Output field file: ",     "res-field.mha" },
  { "FieldFromDefaultName",     { "-O" },                               "  Output field file: ",     "output-field.mha" },
  { "FieldFromDoubleExtension", { "-o", "res.nii.gz", "-O" },           "  Output field file: ",     "res-field.mha" },
  { "FieldEmptyWithoutO",       { "-o", "res.nii" },                    "  Output field file: ",     "" },
  { "FieldFromLeadingDot",      { "-o", "./out.mha", "-O" },            "  Output field file: ",     "./out-field.mha" },
  { "FieldInDottedDirectory",   { "-o", "run.1/out.nii.gz", "-O" },     "  Output field file: ",     "run.1/out-field.mha" },
  { "FieldFromNameWithoutDot",  { "-o", "out", "-O" },                  "  Output field file: ",     "out-field.mha" },
  { "FieldMarkerGivenAsValue",  { "--output-field=CHANGETHISSTRING" },  "  Output field file: ",     "output-field.mha" },
  { "FieldAttachedValue",       { "-Ofield.nii" },                      "  Output field file: ",     "field.nii" },
  { "FieldLongValue",           { "--output-field=f.mha" },             "  Output field file: ",     "f.mha" },
  { "FieldSeparateWordIgnored", { "-O", "word" },                       "  Output field file: ",     "output-field.mha" },
  { "VerboseSeparateWord",      { "-v", "5" },                          "  Verbosity: ",             "1" },
  { "VerboseTwice",             { "-v", "-v" },                         "  Verbosity: ",             "2" },
  { "VerboseLongValue",         { "--verbose=5" },                      "  Verbosity: ",             "5" },
  { "VerboseValueThenBare",     { "--verbose=7", "-v" },                "  Verbosity: ",             "8" },
  { "VerboseNegativeWraps",     { "-v-1" },                             "  Verbosity: ",             "4294967295" },
  { "RigidShort",               { "-r", "1" },                          "  Registration Type: ",     "1" },
  { "OtherTypeStored",          { "-r", "7" },                          "  Registration Type: ",     "7" },
  { "TypeWithoutDigits",        { "-r", "rigid" },                      "  Registration Type: ",     "0" },
  { "TypeLeadingDigits",        { "-r", "12abc" },                      "  Registration Type: ",     "12" },
  { "TypeLong",                 { "--registration-type=1" },            "  Registration Type: ",     "1" },
  { "TypeNegativeWraps",        { "-r", "-1" },                         "  Registration Type: ",     "4294967295" },
  { "LastValueWins",            { "-o", "a.mha", "-o", "b.mha" },       "  Output image file: ",     "b.mha" },
  { "LongOutputTransform",      { "--output-transform=t.tfm" },         "  Output transform file: ", "t.tfm" },
  { "EmptyOutputTransform",     { "--output-transform=" },              "  Output transform file: ", "" },
  { "EmptyFieldIsNoConflict",   { "-b", "", "-p", "t.tfm" },            "  Input transform file: ",  "t.tfm" },
  { "LongInputField",           { "--input-field=f.mha" },              "  Input field file: ",      "f.mha" },
  { "MovingImageLong",          { "--moving-image=m.nii" },             "  Moving image file: ",     "m.nii" },
  // Abbreviations of the original options keep their meaning even where an extension option shares the prefix.
  { "AbbreviatedMoving",        { "--mov=m.nii" },                      "  Moving image file: ",     "m.nii" },
  { "AbbreviatedVerbose",       { "--ver=3" },                          "  Verbosity: ",             "3" },
  { "AbbreviatedType",          { "--r=1" },                            "  Registration Type: ",     "1" },
  { "AbbreviatedTransform",     { "--output-t=x.tfm" },                 "  Output transform file: ", "x.tfm" },
  { "NonOptionIgnored",         { "stray", "-m", "m.mha" },             "  Moving image file: ",     "m.mha" },
  { "OutputAffine",             { "--output-affine=a.h5" },             "  Output affine transform file: ", "a.h5" },
  { "OutputAffineSeparateWord", { "--output-affine", "a.tfm" },         "  Output affine transform file: ", "a.tfm" },
  { "OutputElastix",            { "--output-elastix=e.txt" },           "  Output elastix transform file: ", "e.txt" },
  { "OutputGridFixed",          { "--output-grid=fixed" },              "  Output grid: ",           "fixed" },
  { "OutputGridMoving",         { "--output-grid", "moving" },          "  Output grid: ",           "moving" },
  { "OutputTypeInput",          { "--output-type=input" },              "  Output pixel type: ",     "input" },
  { "OutputTypeLastWins",       { "--output-type=uchar", "--output-type=double" }, "  Output pixel type: ", "double" },
  { "ExtensionWithOriginal",    { "--output-grid=fixed", "-o", "r.nii" }, "  Output image file: ",   "r.nii" },
  { "ThreadsLong",              { "--threads=4" },                      "  Threads: ",               "4" },
  { "ThreadsSeparateWord",      { "--threads", "3" },                   "  Threads: ",               "3" },
  { "ThreadsZeroForAllCores",   { "--threads=0" },                      "  Threads: ",               "0" },
  { "ThreadsLeadingZeros",      { "--threads=008" },                    "  Threads: ",               "8" },
};
// clang-format on

class regtoolParsing : public ::testing::TestWithParam<ParseCase>
{
};
} // namespace

// Relies on the listing being printed before the fixed image is opened. The missing image then
// ends the run with status 1, so no row pays for a registration or needs image files.
TEST_P(regtoolParsing, ListsParsedValue)
{
  const ParseCase &        c = GetParam();
  TemporaryDirectory       directory;
  // The name is relative to the run's working directory, where this test writes nothing, so the
  // image cannot be found.
  std::vector<std::string> command{ "-f", "missing.mha" };
  command.insert(command.end(), c.arguments.begin(), c.arguments.end());

  const ProcessResult result = RunRegtool(command, directory.Path());

  ExpectEndedCleanly(result, 1);
  const auto values = ParseListing(SplitLines(result.standardOutput));
  // Has to be an assertion that ends the test, because `at` on the next line throws when the label
  // is absent. The whole output is shown, as the listing itself is what went wrong.
  ASSERT_EQ(values.count(c.label), 1u) << result.standardOutput;
  EXPECT_EQ(values.at(c.label), c.expected);
}

// The row names become part of the test names, so a new row needs a unique name of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, regtoolParsing, ::testing::ValuesIn(parseCases),
                         [](const auto & info) { return std::string(info.param.name); });

namespace
{
struct UsageCase
{
  const char *             name;
  std::vector<std::string> arguments;
  std::string              lineBeforeUsage; ///< standard output before the usage, if anything
  // True when the option parser itself must complain on standard error. False demands that
  // standard error stay empty, so a new row has to choose the one that applies.
  bool                     getoptDiagnostic;
};

void
PrintTo(const UsageCase & c, std::ostream * os)
{
  *os << c.name;
}

// clang-format off
const UsageCase usageCases[] = {
  { "NoArguments",             {},                                        "",              false },
  { "ShortHelp",               { "-h" },                                  "",              false },
  { "LongHelp",                { "--help" },                              "",              false },
  { "QuestionMark",            { "-?" },                                  "",              false },
  { "HelpAfterOptions",        { "-f", "a.mha", "-h" },                   "",              false },
  { "UnknownShort",            { "-x" },                                  "",              true },
  { "UnknownLong",             { "--frobnicate" },                        "",              true },
  { "MissingRequiredValue",    { "-f" },                                  "",              true },
  { "MissingLongValue",        { "--moving-image" },                      "",              true },
  { "TypeLongWithoutValue",    { "--registration-type" },                 "",              false },
  { "FieldAndTransform",       { "-b", "f.mha", "-p", "t.tfm" },          conflictMessage, false },
  { "FieldAndTransformLong",   { "--input-field=f", "--input-transform=t" }, conflictMessage, false },
};
// clang-format on

class regtoolUsage : public ::testing::TestWithParam<UsageCase>
{
};
} // namespace

// Status 1 is expected in every row, `-h` and `--help` included. Scripts cannot tell a request for
// help from a wrong command line by the status.
TEST_P(regtoolUsage, PrintsUsageAndFails)
{
  const UsageCase & c = GetParam();

  // Runs without a directory of its own, since each row must end at the usage before the named
  // files matter.
  const ProcessResult result = RunRegtool(c.arguments);

  ExpectEndedCleanly(result, 1);
  std::vector<std::string> expected;
  // An empty `lineBeforeUsage` means that no line comes first; it does not stand for an empty
  // line, which would shift the whole comparison by one.
  if (!c.lineBeforeUsage.empty())
  {
    expected.push_back(c.lineBeforeUsage);
  }
  const auto usage = UsageLines();
  expected.insert(expected.end(), usage.begin(), usage.end());
  // Compares the complete output, so an option added to the program needs its line in
  // `extensionUsageLines`, at the same position, in the same change.
  EXPECT_EQ(SplitLines(result.standardOutput), expected);
  // Checked on the raw text, because the expected lines carry no line ends of their own.
  EXPECT_EQ(result.standardOutput.back(), '\n');
  if (c.getoptDiagnostic)
  {
    // Looks for a single word only, because the wording and quoting of these messages belong to
    // the C library and differ between platforms.
    EXPECT_NE(result.standardError.find("option"), std::string::npos) << result.standardError;
  }
  else
  {
    EXPECT_EQ(result.standardError, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, regtoolUsage, ::testing::ValuesIn(usageCases),
                         [](const auto & info) { return std::string(info.param.name); });

namespace
{
// Rows for extension options whose value is rejected. They differ from the usage rows in that the
// program explains itself in one line on standard error and prints no usage.
struct RefusedValueCase
{
  const char *             name;
  std::vector<std::string> arguments;
  // The whole of standard error, final newline included. It repeats the option and the value as
  // typed, so `Fixed` keeps its capital: the grid names are case-sensitive.
  std::string              expectedError;
};

void
PrintTo(const RefusedValueCase & c, std::ostream * os)
{
  *os << c.name;
}

// clang-format off
const RefusedValueCase refusedValues[] = {
  { "UnknownGrid",       { "--output-grid=sideways" },
    "regtool: --output-grid=sideways: the grid is fixed or moving\n" },
  { "GridCase",          { "--output-grid=Fixed" },
    "regtool: --output-grid=Fixed: the grid is fixed or moving\n" },
  { "UnknownType",       { "--output-type=rgb" },
    "regtool: --output-type=rgb: the type is input, uchar, short, ushort, int, float or double\n" },
  { "EmptyType",         { "--output-type=" },
    "regtool: --output-type=: the type is input, uchar, short, ushort, int, float or double\n" },
  { "EmptyAffineName",   { "--output-affine=" },        "regtool: --output-affine= names no file\n" },
  { "EmptyElastixName",  { "--output-elastix=" },       "regtool: --output-elastix= names no file\n" },
  { "AfterOriginals",    { "-o", "r.mha", "--output-type=char" },
    "regtool: --output-type=char: the type is input, uchar, short, ushort, int, float or double\n" },
};
// clang-format on

class regtoolRefusedValue : public ::testing::TestWithParam<RefusedValueCase>
{
};
} // namespace

// The fixed image is missing here too, which fixes the order of the checks. If a bad value were
// noticed only after the listing, standard output would not be empty; if it were noticed after the
// image, the error would name the image.
TEST_P(regtoolRefusedValue, NamesOptionAndValueOnStandardError)
{
  const RefusedValueCase & c = GetParam();
  std::vector<std::string> command{ "-f", "missing.mha" };
  command.insert(command.end(), c.arguments.begin(), c.arguments.end());

  const ProcessResult result = RunRegtool(command);

  // The status is 1, as it is for a usage error, so only the text on standard error tells the two
  // apart.
  ExpectEndedCleanly(result, 1);
  EXPECT_EQ(result.standardError, c.expectedError);
  EXPECT_EQ(result.standardOutput, "") << "neither the usage nor the listing";
}

INSTANTIATE_TEST_SUITE_P(Table, regtoolRefusedValue, ::testing::ValuesIn(refusedValues),
                         [](const auto & info) { return std::string(info.param.name); });

// Unlike help, a version request is a success and returns 0. The second command line also names a
// missing image, so it shows that the version is printed without opening the image.
TEST(regtoolCommandLine, VersionPrintsRegtoolAndItkVersions)
{
  for (const std::vector<std::string> & arguments :
       { std::vector<std::string>{ "--version" }, std::vector<std::string>{ "-f", "missing.mha", "--version" } })
  {
    const ProcessResult result = RunRegtool(arguments);

    ExpectEndedCleanly(result, 0);
    // The ITK version comes from the library this test is built with, so the test and the program
    // must use the same ITK for the texts to agree.
    EXPECT_EQ(result.standardOutput,
              std::string("regtool ") + REGTOOL_VERSION + "\nITK " + itk::Version::GetITKVersion() + "\n");
    EXPECT_EQ(result.standardError, "");
  }
}

// Here the images exist, so the run goes through the registration and must return 0. It therefore
// also covers the defaults in use and not only their listing.
TEST(regtoolCommandLine, ListsDefaultsForTwoImages)
{
  TemporaryDirectory directory;
  // One small image serves as both fixed and moving, which leaves nothing to align and keeps the
  // run short.
  const auto         image = regtool_test::MakePhantom({ { 12, 12, 12 } }, itk::Vector<double, 3>(1.0));
  regtool_test::WriteImage(image, directory.File("a.mha"));
  regtool_test::WriteImage(image, directory.File("b.mha"));

  const ProcessResult result = RunRegtool({ "-f", "a.mha", "-m", "b.mha" }, directory.Path());

  ExpectEndedCleanly(result, 0);
  // Extension options that were not given must not appear before the closing empty line. Only the
  // nine original values are listed, and the output field stays empty because `-O` is absent.
  const std::vector<std::string> expected = {
    "Starting registration with the following arguments:",
    "Arguments structure:",
    "  Fixed image file: a.mha",
    "  Moving image file: b.mha",
    "  Input field file: ",
    "  Input transform file: ",
    "  Output image file: output.mha",
    "  Output field file: ",
    "  Output transform file: output.mat",
    "  Registration Type: 0",
    "  Verbosity: 0",
    "",
  };
  const auto lines = SplitLines(result.standardOutput);
  // Ends the test when the output is too short, since the iterator range below would otherwise run
  // past the end of `lines`.
  ASSERT_GE(lines.size(), expected.size()) << result.standardOutput;
  // Compares the first twelve lines only, so the registration may print more after the listing.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
}

namespace
{
class regtoolThreadsRefused : public ::testing::TestWithParam<const char *>
{
};
} // namespace

// A value that is not a whole number of threads within ITK's limit ends the run before anything is listed.
TEST_P(regtoolThreadsRefused, NamesTheOptionAndTheValue)
{
  // Held as a `std::string` so that it can be joined to the literals below, both for the argument
  // and for the expected message.
  const std::string value = GetParam();

  // The image names are placeholders for a complete command line. The value has to be refused
  // before either file is looked for.
  const ProcessResult result = RunRegtool({ "-f", "a.mha", "-m", "b.mha", "--threads=" + value });

  ExpectEndedCleanly(result, 1);
  EXPECT_EQ(result.standardOutput, "");
  // The value is repeated unchanged, spaces included: " 2" must give `--threads= 2:` and the empty
  // value `--threads=:`.
  EXPECT_EQ(result.standardError, "regtool: --threads=" + value +
                                    ": the number of threads must be a whole number from 0 (one per core) to 128\n");
}

// Without a name function the rows are numbered, because values such as "-1" or "1.5" are not
// valid in test names. 129 is the first number over the limit, and the last row is too large for a
// 64-bit integer. "4x" is refused here although `-r 12abc` is read as 12.
INSTANTIATE_TEST_SUITE_P(Table, regtoolThreadsRefused,
                         ::testing::Values("", "two", "-1", "+2", " 2", "2 ", "1.5", "4x", "129",
                                           "99999999999999999999999"));

namespace
{
struct FixedImageCase
{
  const char * name;
  // Only 2 and 4 cause a file to be written; the test has a branch for each, so a row with another
  // dimension needs a branch of its own.
  unsigned int dimension; ///< 0: the file is not written
  // Used three times, so it must agree throughout the row: as the file to write, as the argument
  // of `-f`, and in quotes inside `expectedError`.
  const char * fileName;
  std::string  expectedError;
};

void
PrintTo(const FixedImageCase & c, std::ostream * os)
{
  *os << c.name;
}

// clang-format off
const FixedImageCase refusedFixedImages[] = {
  { "TwoDimensionalMeta",   2, "fixed.mha",
    "Unsupported dimension\nThe fixed image \"fixed.mha\" has 2 dimensions; regtool registers 3-D images.\n" },
  { "TwoDimensionalNifti",  2, "fixed.nii",
    "Unsupported dimension\nThe fixed image \"fixed.nii\" has 2 dimensions; regtool registers 3-D images.\n" },
  { "FourDimensionalMeta",  4, "fixed.mha",
    "Unsupported dimension\nThe fixed image \"fixed.mha\" has 4 dimensions; regtool registers 3-D images.\n" },
  { "FourDimensionalNifti", 4, "fixed.nii",
    "Unsupported dimension\nThe fixed image \"fixed.nii\" has 4 dimensions; regtool registers 3-D images.\n" },
  { "MissingFile",          0, "absent.mha",
    "Could not read the fixed image \"absent.mha\": no image reader could open it (no such file, or a format no "
    "reader knows).\n" },
  { "UnknownFormat",        0, "notes.txt",
    "Could not read the fixed image \"notes.txt\": no image reader could open it (no such file, or a format no "
    "reader knows).\n" },
};
// clang-format on

class regtoolFixedImage : public ::testing::TestWithParam<FixedImageCase>
{
};
} // namespace

// The fixed image is refused only after the listing, unlike a bad option value, which is refused
// before it. Standard output and standard error are therefore both checked.
TEST_P(regtoolFixedImage, RefusedAfterListing)
{
  const FixedImageCase & c = GetParam();
  TemporaryDirectory     directory;
  // The dimension is a template argument of `WriteRampImage`, so the run-time value has to select
  // between two instantiations.
  if (c.dimension == 2)
  {
    regtool_test::WriteRampImage<2>(directory.File(c.fileName), 6);
  }
  else if (c.dimension == 4)
  {
    regtool_test::WriteRampImage<4>(directory.File(c.fileName), 4);
  }

  // The moving image is not written in any row. The error must still be about the fixed image,
  // which shows that it is checked first.
  const ProcessResult result = RunRegtool({ "-f", c.fileName, "-m", "moving.mha" }, directory.Path());

  ExpectEndedCleanly(result, 1);
  EXPECT_EQ(result.standardError, c.expectedError);
  const auto lines = SplitLines(result.standardOutput);
  // Exactly the twelve lines of the default listing: two headings, nine values and an empty line.
  // Any progress output before the refusal would raise the count. Ending the test here also
  // protects the access to `lines[2]`.
  ASSERT_EQ(lines.size(), 12u) << "the listing, then nothing: " << result.standardOutput;
  EXPECT_EQ(lines[2], std::string("  Fixed image file: ") + c.fileName);
}

INSTANTIATE_TEST_SUITE_P(Table, regtoolFixedImage, ::testing::ValuesIn(refusedFixedImages),
                         [](const auto & info) { return std::string(info.param.name); });

// With `-f` left out the command line is still accepted, so no usage is expected on standard
// error. The run fails when it comes to the image, with a message of its own in place of one
// quoting an empty file name.
TEST(regtoolCommandLine, NoFixedImageNamed)
{
  const ProcessResult result = RunRegtool({ "-m", "moving.mha" });

  ExpectEndedCleanly(result, 1);
  EXPECT_EQ(result.standardError, "No fixed image given (-f): no image reader could open an unnamed file.\n");
}

TEST(regtoolCommandLine, EveryWayOutEndsCleanlyEveryTime)
{
  // A process that read an image header or image could crash at exit now and then; run each way out,
  // the finished registration included, often enough for such a crash to show.
  TemporaryDirectory directory;
  // The smallest phantom used here, because the test starts 8 * 25 = 200 processes and some of
  // them complete a registration.
  const auto         image = regtool_test::MakePhantom({ { 8, 8, 8 } }, itk::Vector<double, 3>(1.0));
  regtool_test::WriteImage(image, directory.File("a.mha"));
  regtool_test::WriteImage(image, directory.File("b.mha"));
  regtool_test::WriteRampImage<2>(directory.File("flat.mha"), 4);

  // Each entry pairs a command line with the status it must return. The directory `absent` is not
  // created, so output names inside it make the writing of the result or of the report fail.
  const std::vector<std::pair<std::vector<std::string>, int>> waysOut = {
    { { "-h" }, 1 },
    { { "-f", "absent.mha" }, 1 },
    { { "-f", "flat.mha" }, 1 },
    { { "-f", "a.mha", "-m", "absent.mha" }, 1 },
    { { "-f", "a.mha", "-m", "b.mha", "-o", "absent/x.mha" }, 1 },
    { { "-f", "a.mha", "-m", "b.mha" }, 0 },
    { { "-f", "a.mha", "-m", "b.mha", "--qa=qa.png", "--report=run.json" }, 0 },
    { { "-f", "a.mha", "-m", "b.mha", "--report=absent/run.json" }, 1 },
  };
  // Raising this makes a rare crash more likely to show, but the time grows in proportion for
  // every entry above.
  constexpr int runs = 25;
  for (const auto & wayOut : waysOut)
  {
    for (int run = 0; run < runs; ++run)
    {
      // All runs share one directory, so from the second run on a successful command finds its
      // earlier output files and has to cope with replacing them.
      const ProcessResult result = RunRegtool(wayOut.first, directory.Path());
      // The signal is checked before the status, so that a crash is reported as a crash. Either
      // assertion ends the whole test at the first bad run. The message names the command by its
      // last argument, so no entry may have an empty argument list.
      ASSERT_EQ(result.signal, 0) << "run " << run << " of " << wayOut.first.back() << " ended by a signal";
      ASSERT_EQ(result.exitStatus, wayOut.second) << "run " << run << " of " << wayOut.first.back();
    }
  }
}
