# Writes every CVSS 3.1 base vector with the score the `cvss` package (3.6)
# gives it: the oracle table of cvss31_scores.txt.
import itertools
from cvss import CVSS3

metrics = [("AV", "NALP"), ("AC", "LH"), ("PR", "NLH"), ("UI", "NR"), ("S", "UC"),
           ("C", "HLN"), ("I", "HLN"), ("A", "HLN")]
for combo in itertools.product(*[vals for _, vals in metrics]):
    v = "CVSS:3.1/" + "/".join(f"{m}:{c}" for (m, _), c in zip(metrics, combo))
    print(v, CVSS3(v).base_score)
