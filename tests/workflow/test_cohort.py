"""The cohort report's own rules, on records made up for each case: reading the pairs file, the robust
outlier rule and the order of the rows, and the report's escaping of what regtool printed."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "workflow", "scripts"))
import cohort  # noqa: E402


def write(directory, text):
    path = os.path.join(directory, "pairs.tsv")
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(text)
    return path


def row(identifier, ncc, mi=0.8, status="ok"):
    pair = cohort.Pair(identifier, "f.nii.gz", "m.nii.gz", "")
    record = {"status": "failed", "exit_status": 1, "message": "Could not read <x> & y"} if status == "failed" else {
        "quality": {"after": {"ncc": ncc, "mi": mi}, "before": {"ncc": 0.1, "mi": 0.1}},
        "total_seconds": 1.0,
        "peak_memory_mib": 50.0,
    }
    return cohort.summarise(pair, record)


class ReadPairs(unittest.TestCase):
    def test_reads_columns_in_any_order_with_optional_options(self):
        with tempfile.TemporaryDirectory() as directory:
            pairs = cohort.read_pairs(write(directory, "moving\tid\tfixed\nm1.mha\ts1\tf.mha\n\nm2.mha\ts2\tf.mha\n"))
        self.assertEqual(list(pairs), ["s1", "s2"])
        self.assertEqual(pairs["s2"], cohort.Pair("s2", "f.mha", "m2.mha", ""))

    def test_refuses_files_that_name_no_pair_properly(self):
        cases = {
            "id\tfixed\n": "no column moving",
            "id\tfixed\tmoving\tweight\n": "unknown column weight",
            "id\tfixed\tmoving\n": "no pair below the header",
            "id\tfixed\tmoving\ns1\tf\tm\ns1\tf\tm2\n": "line 3: the id 's1' is given twice",
            "id\tfixed\tmoving\n../up\tf\tm\n": "line 2: the id '../up'",
            "id\tfixed\tmoving\ns1\tf\n": "line 2: the pair 's1' needs a fixed and a moving image",
            "id\tfixed\tmoving\ns1\tf\tm\textra\n": "line 2: 4 fields for 3 columns",
            "id\tfixed\tmoving\toptions\ns1\tf\tm\t-r '1\n": "line 2: the options of 's1' are not valid shell words",
        }
        for text, message in cases.items():
            with self.subTest(text=text), tempfile.TemporaryDirectory() as directory:
                with self.assertRaises(ValueError) as caught:
                    cohort.read_pairs(write(directory, text))
                self.assertIn(message, str(caught.exception))


class OutlierRule(unittest.TestCase):
    def test_flags_only_the_pair_far_below_the_cohort(self):
        rows = [row("a", 0.95), row("b", 0.93), row("c", 0.96), row("d", 0.40), row("e", 0.94)]
        limits = cohort.flag_outliers(rows)
        self.assertEqual([r["id"] for r in rows if r["flag"]], ["d"])
        self.assertAlmostEqual(limits["ncc"][0], 0.94)

    def test_an_even_cohort_flags_no_pair_a_hair_below(self):
        rows = [row("a", 0.950), row("b", 0.950), row("c", 0.950), row("d", 0.949)]
        cohort.flag_outliers(rows)
        self.assertEqual([r["id"] for r in rows if r["flag"]], [])

    def test_needs_three_registered_pairs(self):
        rows = [row("a", 0.95), row("b", 0.10), row("c", 0, status="failed")]
        self.assertEqual(cohort.flag_outliers(rows), {})
        self.assertEqual([r["id"] for r in rows if r["flag"]], [])

    def test_flags_on_mutual_information_too(self):
        rows = [row("a", 0.9, 0.80), row("b", 0.9, 0.82), row("c", 0.9, 0.81), row("d", 0.9, 0.20)]
        cohort.flag_outliers(rows)
        self.assertTrue(rows[3]["flag"].startswith("MI 0.200 <"), rows[3]["flag"])

    def test_flags_a_pair_whose_quality_could_not_be_measured(self):
        rows = [row("a", 0.95), row("b", None, None)]
        cohort.flag_outliers(rows)
        self.assertEqual(rows[1]["flag"], "NCC not measured, MI not measured")
        self.assertEqual(rows[0]["flag"], "")


class Report(unittest.TestCase):
    def test_failed_then_flagged_rows_first_and_messages_escaped(self):
        rows = [row("a", 0.95), row("b", 0.2), row("c", 0.96), row("d", 0.94), row("e", 0, status="failed")]
        limits = cohort.flag_outliers(rows)
        ordered = cohort.attention_order(rows)
        self.assertEqual([r["id"] for r in ordered], ["e", "b", "a", "c", "d"])
        page = cohort.report_html(ordered, limits)
        self.assertIn("Could not read &lt;x&gt; &amp; y", page)
        self.assertNotIn("<x>", page)
        self.assertEqual(cohort.cohort_tsv(ordered).splitlines()[1].split("\t")[:2], ["e", "failed"])


if __name__ == "__main__":
    unittest.main()
