-- Accounting: exchange rates, manual adjustments and daily facts.
CREATE TABLE accounting_fx_rates (
  source text NOT NULL DEFAULT 'ecb' CONSTRAINT accounting_fx_rates_source CHECK (source = 'ecb'),
  rate_date date NOT NULL,
  currency text NOT NULL CHECK (currency ~ '^[A-Z]{3}$'),
  rate_per_eur numeric(30,12) NOT NULL CHECK (rate_per_eur > 0),
  retrieved_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (source, rate_date, currency)
);
CREATE INDEX accounting_fx_rates_lookup_idx ON accounting_fx_rates (currency, rate_date DESC);

CREATE TABLE accounting_adjustments (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  direction text NOT NULL CHECK (direction IN ('income', 'expense')),
  category text NOT NULL CHECK (char_length(btrim(category)) BETWEEN 1 AND 64),
  description text NOT NULL CHECK (char_length(btrim(description)) <= 240),
  amount numeric(30,8) NOT NULL CHECK (amount > 0),
  currency text NOT NULL CHECK (currency ~ '^[A-Z]{3}$'),
  include_in_profit boolean NOT NULL DEFAULT true,
  recurrence text NOT NULL DEFAULT 'once' CHECK (recurrence IN ('once', 'daily', 'weekly', 'monthly', 'yearly')),
  starts_on date NOT NULL,
  ends_on date CHECK (ends_on IS NULL OR ends_on >= starts_on),
  status text NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'stopped', 'replaced')),
  replaced_by uuid REFERENCES accounting_adjustments(id) ON DELETE RESTRICT,
  stopped_at timestamptz,
  created_by uuid NOT NULL REFERENCES users(id) ON DELETE RESTRICT,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT accounting_adjustments_terminal_shape CHECK ((status = 'active' AND stopped_at IS NULL AND replaced_by IS NULL) OR (status = 'stopped' AND stopped_at IS NOT NULL AND replaced_by IS NULL) OR (status = 'replaced' AND stopped_at IS NOT NULL AND replaced_by IS NOT NULL))
);
CREATE INDEX accounting_adjustments_range_idx ON accounting_adjustments (workspace_id, starts_on, ends_on);
CREATE INDEX accounting_adjustments_page_idx ON accounting_adjustments (workspace_id, created_at DESC, id DESC);
CREATE TRIGGER accounting_adjustments_updated_at BEFORE UPDATE ON accounting_adjustments FOR EACH ROW EXECUTE FUNCTION set_updated_at();

CREATE TABLE accounting_daily_facts (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  workspace_id uuid NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  connection_id uuid REFERENCES connections(id) ON DELETE SET NULL,
  source_key text NOT NULL CONSTRAINT accounting_daily_facts_source_key CHECK (source_key ~ '^acf_[0-9a-f]{64}$'),
  fact_date date NOT NULL,
  category text NOT NULL CONSTRAINT accounting_daily_facts_category CHECK (category IN ('commerce', 'ads')),
  provider text NOT NULL CONSTRAINT accounting_daily_facts_provider CHECK (provider ~ '^[a-z][a-z0-9_.-]{0,63}$'),
  metric text NOT NULL CONSTRAINT accounting_daily_facts_metric CHECK (metric ~ '^[a-z][a-z0-9_.-]{0,127}$'),
  value numeric(30,8) NOT NULL,
  unit text NOT NULL CONSTRAINT accounting_daily_facts_unit CHECK (unit IN ('currency', 'count', 'percent')),
  currency text CONSTRAINT accounting_daily_facts_currency CHECK (
    (unit = 'currency' AND currency ~ '^[A-Z]{3}$') OR (unit <> 'currency' AND currency IS NULL)),
  dimensions jsonb NOT NULL DEFAULT '{}',
  recorded_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (workspace_id, source_key)
);
CREATE INDEX accounting_daily_facts_range_idx ON accounting_daily_facts (workspace_id, fact_date, metric);
CREATE INDEX accounting_daily_facts_connection_idx ON accounting_daily_facts (connection_id, fact_date DESC)
  WHERE connection_id IS NOT NULL;
