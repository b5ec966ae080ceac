-- Customer resources of the commerce platform no longer keep phone numbers.
UPDATE connection_resources r SET metadata = r.metadata - 'phone'
FROM connections c
WHERE c.id = r.connection_id AND c.provider = 'shopify' AND r.resource_type = 'customer' AND r.metadata ? 'phone';
