# The table of bench/startup.sh and bench/startup-windows.sh. Input: one line per round, the
# program's measures, then the plain window's, then the bare window's, `n` measures each; with
# -v floor=1 then an empty program's, whose figures are what the system costs by itself.
#   awk -v n=3 -v labels='first frame,CPU time,peak memory' -v units='ms,ms,MiB' -v divisors='1,1,1024'
#       -v goals='reported,<= 1.05x,<= 1.05x' -v toolkit=Qt -f startup_table.awk
# Prints each window's medians, then the ratios of the program to the plain window, round by
# round, as min / median / max, and the median ratio to the bare window. With an empty program:
# also each window's figures minus the empty program's (medians of the rounds' differences) and
# the program's share over the plain window's share.
function median(values, count,    sorted, i, j, v) {
  for (i = 1; i <= count; i++) {  # insertion sort: mawk has no asort
    v = values[i]
    for (j = i - 1; j >= 1 && sorted[j] > v; j--) sorted[j + 1] = sorted[j]
    sorted[j + 1] = v
  }
  return (count % 2) ? sorted[(count + 1) / 2] : (sorted[count / 2] + sorted[count / 2 + 1]) / 2
}
function minimum(values, count,    i, m) { m = values[1]; for (i = 2; i <= count; i++) if (values[i] < m) m = values[i]; return m }
function maximum(values, count,    i, m) { m = values[1]; for (i = 2; i <= count; i++) if (values[i] > m) m = values[i]; return m }
function column(window, measure,    i) { for (i = 1; i <= rounds; i++) picked[i] = value[i, window, measure]; return median(picked, rounds) }
function ratios(other, measure,    i) { for (i = 1; i <= rounds; i++) ratio[i] = value[i, 0, measure] / value[i, other, measure] }
function share(window, measure,    i) { for (i = 1; i <= rounds; i++) picked[i] = value[i, window, measure] - value[i, 3, measure]; return median(picked, rounds) }
function share_ratio(measure,    i, own) {
  for (i = 1; i <= rounds; i++) {
    own = value[i, 1, measure] - value[i, 3, measure]
    ratio[i] = own > 0 ? (value[i, 0, measure] - value[i, 3, measure]) / own : 0
  }
  return median(ratio, rounds)
}
BEGIN { windows = floor ? 4 : 3; split(labels, label, ","); split(units, unit, ","); split(divisors, divisor, ","); split(goals, goal, ",") }
{
  rounds++
  for (w = 0; w < windows; w++) for (m = 1; m <= n; m++) value[rounds, w, m] = $(w * n + m)
}
END {
  name[0] = "KESTO USB Update"; name[1] = "plain " toolkit " window"; name[2] = "bare " toolkit " window"
  name[3] = "empty program"
  printf "%-24s", "median of " rounds " rounds"
  for (m = 1; m <= n; m++) printf " %18s", label[m]
  printf "\n"
  for (w = 0; w < windows; w++) {
    printf "%-24s", name[w]
    for (m = 1; m <= n; m++) printf " %14.1f %-3s", column(w, m) / divisor[m], unit[m]
    printf "\n"
  }
  split("min,median,max", which, ",")
  for (k = 1; k <= 3; k++) {
    printf "%-24s", "program / plain " which[k]
    for (m = 1; m <= n; m++) {
      ratios(1, m)
      r = (k == 1) ? minimum(ratio, rounds) : (k == 2) ? median(ratio, rounds) : maximum(ratio, rounds)
      printf " %17.3fx", r
    }
    printf "\n"
  }
  printf "%-24s", "program / bare median"
  for (m = 1; m <= n; m++) { ratios(2, m); printf " %17.3fx", median(ratio, rounds) }
  if (floor) {
    printf "\n"
    for (w = 0; w < 3; w++) {
      printf "%-24s", (w == 0 ? "program" : w == 1 ? "plain" : "bare") " - empty"
      for (m = 1; m <= n; m++) printf " %14.1f %-3s", share(w, m) / divisor[m], unit[m]
      printf "\n"
    }
    printf "%-24s", "program / plain, own"
    for (m = 1; m <= n; m++) printf " %17.3fx", share_ratio(m)
  }
  printf "\n%-24s", "goal (vs plain, median)"
  for (m = 1; m <= n; m++) printf " %18s", goal[m]
  printf "\n"
}
