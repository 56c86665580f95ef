"""Shares of a fit's time by stage: perf samples of bench/profile_fit (library
and libm only), grouped by the functions of each stage, applied to a total
measured by bench/engine_vs_base.

  python3 bench/stage_shares.py NS_PER_CELL N_OBS N_LEVEL N_VAR CONSTRAIN ITERATIONS

The weighting loop also adds the first lane's E and pattern terms, so part of
those sums counts as "density ratio, weights, z written".
"""
import os
PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'build', 'release', 'bench', 'profile_fit')
DATA = '/tmp/zaltruvmix_stage_shares.data'
import subprocess, sys, re, collections
def stages(args):
    subprocess.run(['perf','record','-q','-o',DATA,PROGRAM]+args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out = subprocess.run(['perf','report','-i',DATA,'--stdio','--no-children'], capture_output=True, text=True).stdout
    acc = collections.OrderedDict((k,0.0) for k in ['normal factors, exp, component densities, diagonal part','pattern part','log','density ratio, weights, z written','E, pi and pattern sums','moment sums N, D','z read again, variance sums S','other'])
    total=0
    for line in out.splitlines():
        m = re.match(r'\s+([\d.]+)%\s+\S+\s+(\S+)\s+\[\.\]\s+(.*)', line)
        if not m: continue
        pct, obj, sym = float(m.group(1)), m.group(2), m.group(3)
        if 'zaltruvmix' not in obj and 'libm' not in obj: continue
        total += pct
        if 'exp_log::log' in sym or ('log' in sym and 'libm' in obj): k='log'
        elif 'exp_log::exp' in sym or ('exp' in sym and 'libm' in obj): k='normal factors, exp, component densities, diagonal part'
        elif 'evaluate_block' in sym or 'load_block_data' in sym: k='normal factors, exp, component densities, diagonal part'
        elif 'pattern_part' in sym: k='pattern part'
        elif 'weight_block' in sym: k='density ratio, weights, z written'
        elif 'variances' in sym or 'gather_block' in sym or 'variance_sums_of_blocks' in sym: k='z read again, variance sums S'
        elif 'means' in sym: k='moment sums N, D'
        elif 'accumulate_block' in sym or re.search(r'Fit<zaltruvmix::lanes::Lanes<\d+, \d+> >::densities', sym) or 'add_lanes' in sym or 'by_replay' in sym: k='E, pi and pattern sums'
        else: k='other'
        acc[k]+=pct
    return {k: v/total for k,v in acc.items()}
if __name__ == '__main__':
    ns = float(sys.argv[1]); args = sys.argv[2:]
    for k,v in stages(args).items(): print(f'{k}: {v*100:.1f}% = {v*ns:.2f} ns')
