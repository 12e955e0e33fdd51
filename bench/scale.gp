# ns per destination against N, log-log, one line per kind and operation:
# a colour per kind, a dash pattern and point per operation (adding,
# routing per visit, removing). A kind's line stops where its cells were
# over budget.
# gnuplot -e "datafile='...'; outfile='...'" scale.gp
set terminal svg size 1000,560 dynamic noenhanced font "sans,12" background "white"
set output outfile
set title "Adding, routing and removing N destinations, g++ (median, lower is better)"
set xlabel "N destinations"
set ylabel "ns per destination (routing: per visit)"
set logscale xy
set format x "%.0s%c"
set xrange [700:1.4e6]
set grid xtics ytics mxtics mytics
set key outside right
set datafile separator "\t"
set datafile missing "NaN"
colours = "#4477aa #66ccee #228833 #ee6677 #aa3377 #ccbb44"
columns = system("head -1 " . datafile . " | awk -F'\t' '{print NF}'")
# (A dash type in parentheses would read as a pattern of dashes.)
plot for [i=2:columns] datafile using 1:i with linespoints lw 2 \
     lc rgb word(colours, (i - 2) / 3 + 1) dt 1 + (i - 2) % 3 pt 5 + (i - 2) % 3 * 2 \
     title columnheader(i)
