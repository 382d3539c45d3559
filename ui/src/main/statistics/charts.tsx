// The dashboard's bar charts, in one style: the events per day, and labelled horizontal bars
// for the tools and kinds.

import { Bar, BarChart, CartesianGrid, Cell, ResponsiveContainer, Tooltip, XAxis, YAxis } from "recharts";

const BAR = "#4f46e5";
const GRID = "#272a33";
const AXIS = { fill: "#9aa0ad", fontSize: 11 };
const TOOLTIP = {
  contentStyle: { background: "#1d2029", border: "1px solid #272a33", borderRadius: 8, fontSize: 12 },
  labelStyle: { color: "#e6e8ee" },
  itemStyle: { color: "#e6e8ee" },
};
const HEIGHT = 220;
// Kinds without a colour of their own take the bars' colour.
const KIND_BARS: Record<string, string> = { skill: "#4f46e5", command: "#f59e0b", agent: "#a855f7" };

export function BarsByDay({ data }: { data: readonly { day: string; executionCount: number }[] }) {
  return (
    <ResponsiveContainer width="100%" height={HEIGHT}>
      <BarChart data={[...data]} margin={{ top: 8, right: 8, left: 0, bottom: 0 }}>
        <CartesianGrid stroke={GRID} vertical={false} />
        <XAxis dataKey="day" tick={AXIS} stroke={GRID} />
        <YAxis allowDecimals={false} width={32} tick={AXIS} stroke={GRID} />
        <Tooltip {...TOOLTIP} formatter={(value) => [value, "Events"]} />
        <Bar dataKey="executionCount" fill={BAR} isAnimationActive={false} />
      </BarChart>
    </ResponsiveContainer>
  );
}

export interface LabelledBar {
  label: string;
  value: number;
  /** Colours the bar by this kind. */
  kind?: string;
}

export function HorizontalBars({ data }: { data: readonly LabelledBar[] }) {
  return (
    <ResponsiveContainer width="100%" height={HEIGHT}>
      <BarChart data={[...data]} layout="vertical" margin={{ top: 8, right: 8, left: 8, bottom: 0 }}>
        <CartesianGrid stroke={GRID} horizontal={false} />
        <XAxis type="number" hide allowDecimals={false} />
        <YAxis type="category" dataKey="label" width={72} tick={AXIS} stroke={GRID} />
        <Tooltip {...TOOLTIP} formatter={(value) => [value, "Uses"]} />
        <Bar dataKey="value" fill={BAR} isAnimationActive={false}>
          {data.map((d, i) => (
            <Cell key={i} fill={(d.kind && KIND_BARS[d.kind]) || BAR} />
          ))}
        </Bar>
      </BarChart>
    </ResponsiveContainer>
  );
}
